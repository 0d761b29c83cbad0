// The batches of one event loop: sessions that reach an exponentiation
// together share a pass, each gets its own result, a batch runs behind the
// work already queued without waiting for more company, and a loop that
// goes away with sessions suspended in a batch destroys them cleanly.
#include "exchange/batch.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <gmpxx.h>
#include <gtest/gtest.h>

#include "crypto/power_internal.h"
#include "harness.h"
#include "server/drain.h"

namespace dhgreet {
namespace {

using testing::toMpz;
using testing::toNumber;

mpz_class reference(const mpz_class& base, const mpz_class& e) {
  mpz_class r;
  mpz_powm(r.get_mpz_t(), base.get_mpz_t(), e.get_mpz_t(), testing::testModulus().get_mpz_t());
  return r;
}

struct Session {
  mpz_class x, e;
  std::optional<mpz_class> generated, power;
};

// What a session does: B = g^e, then s = x^e, each in the loop's batch.
asio::awaitable<void> exponentiate(Session* session) {
  const Number e = toNumber(session->e);
  session->generated = toMpz(co_await batchedGeneratorPower(e));
  session->power = toMpz(co_await batchedPowerMod(toNumber(session->x), e));
}

std::vector<Session> randomSessions(std::size_t count, unsigned long seed) {
  gmp_randclass rng(gmp_randinit_default);
  rng.seed(seed);
  std::vector<Session> sessions(count);
  for (Session& s : sessions) {
    s.x = rng.get_z_bits(768);
    s.e = rng.get_z_bits(768);
  }
  return sessions;
}

// The scheduling is the same whether a pass runs the batch kernels or the
// single ones: on a processor without IFMA the tests of the scheduling make
// the context batch all the same.
void batchEvenWhereItDoesNotPay(asio::io_context& context) {
  asio::use_service<ExponentBatches>(context).batchAlways();
}

ExponentBatches::Sizes sizesOf(asio::io_context& context) {
  return asio::use_service<ExponentBatches>(context).sizes();
}

TEST(Batches, SessionsOfOneLoopShareBatchesAndEachGetsItsOwnResult) {
  struct Case {
    std::size_t sessions;
    std::vector<std::size_t> batches;  // sizes expected, where batches pay
  };
  const Case cases[] = {{1, {1}}, {5, {5}}, {8, {8}}, {20, {8, 8, 4}}};
  std::vector<power_internal::Path> paths = {power_internal::Path::gmp};
  if (power_internal::ifmaAvailable()) paths.push_back(power_internal::Path::ifma);
  const power_internal::Path startup = power_internal::activePath();
  for (power_internal::Path path : paths) {
    for (const Case& c : cases) {
      // The GMP path computes at once: no batch ever runs.
      SCOPED_TRACE(std::string(path == power_internal::Path::gmp ? "GMP" : "IFMA") + " path, " +
                   std::to_string(c.sessions) + " sessions started together");
      power_internal::forcePath(path);
      std::vector<Session> sessions = randomSessions(c.sessions, c.sessions);
      sessions.front().x = 0;  // an edge lane beside random ones
      asio::io_context context(1);
      for (Session& s : sessions) asio::co_spawn(context, exponentiate(&s), asio::detached);
      context.run();
      for (std::size_t i = 0; i < sessions.size(); ++i) {
        SCOPED_TRACE("session " + std::to_string(i));
        ASSERT_TRUE(sessions[i].generated && sessions[i].power);
        EXPECT_EQ(*sessions[i].generated, reference(2, sessions[i].e));
        EXPECT_EQ(*sessions[i].power, reference(sessions[i].x, sessions[i].e));
      }
      ExponentBatches::Sizes expected{};
      for (std::size_t size : batchesPay() ? c.batches : std::vector<std::size_t>{}) {
        ++expected[ExponentBatches::generator][size];
        ++expected[ExponentBatches::power][size];
      }
      EXPECT_EQ(sizesOf(context), expected);
    }
  }
  power_internal::forcePath(startup);
}

// In a loop run plainly (run()), a batch's run is queued behind the
// handlers queued before it: a session that joins meanwhile shares it, and the batch then runs with what it
// holds; a session that comes after the run gets a batch of its own.
TEST(Batches, ABatchRunsBehindQueuedWorkWithWhateverItHolds) {
  asio::io_context context(1);
  batchEvenWhereItDoesNotPay(context);
  std::vector<std::string> order;
  auto session = [&](std::string name) -> asio::awaitable<void> {
    order.push_back(name + " joins");
    co_await batchedGeneratorPower(Number(5));
    order.push_back(name + " resumed");
  };
  asio::co_spawn(context, session("first"), asio::detached);
  asio::post(context, [&] { order.push_back("queued work"); });
  asio::post(context, [&] {
    asio::co_spawn(context, session("companion"), asio::detached);  // starts at once, here
    asio::post(context, [&] { asio::co_spawn(context, session("late"), asio::detached); });
  });
  context.run();
  const std::vector<std::string> expected = {"first joins",       "queued work", "companion joins", "first resumed",
                                             "companion resumed", "late joins",  "late resumed"};
  EXPECT_EQ(order, expected);
  ExponentBatches::Sizes sizes = sizesOf(context);
  EXPECT_EQ(sizes[ExponentBatches::generator][2], 1u);
  EXPECT_EQ(sizes[ExponentBatches::generator][1], 1u);
}

// Run as the server runs its loops, a batch waits while other handlers are
// ready: sessions that arrive one handler after another (as accepted
// connections do) share batches, a full one runs at once, and the rest run
// when nothing else is ready; runBatching returns once the work is done.
TEST(Batches, ALoopRunByRunBatchingFillsBatchesWhileWorkIsReady) {
  asio::io_context context(1);
  batchEvenWhereItDoesNotPay(context);
  std::vector<Session> sessions = randomSessions(12, 4);
  std::function<void(std::size_t)> arrive = [&](std::size_t i) {
    asio::co_spawn(context, exponentiate(&sessions[i]), asio::detached);
    if (i + 1 < sessions.size()) asio::post(context, [&, i] { arrive(i + 1); });
  };
  asio::post(context, [&] { arrive(0); });
  runBatching(context);
  for (const Session& s : sessions) {
    ASSERT_TRUE(s.generated && s.power);
    EXPECT_EQ(*s.power, reference(s.x, s.e));
  }
  ExponentBatches::Sizes expected{};
  for (auto kind : {ExponentBatches::generator, ExponentBatches::power}) expected[kind][8] = expected[kind][4] = 1;
  EXPECT_EQ(sizesOf(context), expected);
}

// Handlers that never stop being ready do not hold a lone session's batch
// for long: it runs after the loop's batchPatience passes over them (a
// patience below the default's 16, so that the loop must have taken it).
TEST(Batches, WorkThatIsAlwaysReadyHoldsABatchOnlySoLong) {
  const Settings settings{.batchPatience = 4};
  asio::io_context context(1);
  batchEvenWhereItDoesNotPay(context);
  Session session;
  session.x = 5;
  session.e = 7;
  asio::co_spawn(context, exponentiate(&session), asio::detached);
  std::size_t spins = 0;
  std::function<void()> spin = [&] {
    if (!session.power && ++spins < 100 * settings.batchPatience) asio::post(context, spin);
  };
  asio::post(context, spin);
  runBatching(context, settings);
  ASSERT_TRUE(session.power);
  EXPECT_EQ(*session.power, reference(5, 7));
  EXPECT_LE(spins, 3 * settings.batchPatience);
}

// A drain that begins while sessions wait in their batches (the server's
// gate, stopping the loop once every session is done) lets the batches
// run: every session finishes with its result before the loop stops.
TEST(Batches, ADrainRunsTheOpenBatchesBeforeTheLoopStops) {
  asio::io_context context(1);
  auto guard = asio::make_work_guard(context);
  DrainGate gate([&] { context.stop(); });
  std::vector<Session> sessions = randomSessions(5, 6);
  for (Session& s : sessions) asio::co_spawn(context, exponentiate(&s), [ticket = gate.enter()](std::exception_ptr) {});
  asio::post(context, [&] {
    guard.reset();
    gate.beginDrain();
  });
  runBatching(context);
  EXPECT_TRUE(context.stopped());
  for (const Session& s : sessions) {
    ASSERT_TRUE(s.generated && s.power);
    EXPECT_EQ(*s.power, reference(s.x, s.e));
  }
  if (batchesPay()) {
    EXPECT_EQ(sizesOf(context)[ExponentBatches::power][5], 1u);
  }
}

// A loop destroyed while sessions wait in its batch destroys their
// coroutines without resuming them (and without leaking them).
TEST(Batches, ALoopThatGoesAwayDestroysItsWaitingSessions) {
  auto alive = std::make_shared<int>(0);
  bool resumed = false;
  {
    asio::io_context context(1);
    batchEvenWhereItDoesNotPay(context);
    for (int i = 0; i < 3; ++i) {
      asio::co_spawn(
          context,
          [&resumed, held = alive]() -> asio::awaitable<void> {
            co_await batchedPowerMod(Number(3), Number(7));
            resumed = true;
          },
          asio::detached);
    }
    for (int i = 0; i < 3; ++i) context.run_one();  // every session has joined; the batch has not run
  }
  EXPECT_FALSE(resumed);
  EXPECT_EQ(alive.use_count(), 1);
}

}  // namespace
}  // namespace dhgreet
