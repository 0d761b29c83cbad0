// The exponentiations of the sessions of one event loop, computed together.
//
// A session that reaches B = g^b or s = A^b joins its io_context's open
// batch of that kind and suspends. A batch runs with whatever sessions it
// holds when the loop has no other ready work, and resumes each session
// with its own result, in the order they joined (or, when handlers never
// stop being ready, after the loop has gone over its ready handlers a
// bounded number of times); a batch that fills (batchLanes sessions) has
// its run posted at once, behind what the loop has already queued, and the
// next session opens a new one. Nothing waits for company: a batch of one
// runs the single kernel, and a batch never waits on a session's socket, so
// a session that times out or loses its client holds up no other. A
// waiting session counts as the loop's work, so a drain, which lets the
// loops run until every session is done, runs the open batches too.
//
// "No other ready work" is known only to the loop that runs the context:
// runBatching runs an io_context so. It runs the ready handlers with
// io_context::poll, which runs them all in one call, so that Asio recycles
// the memory of coroutine frames and operations from one session to the
// next (it keeps that memory for the length of one call). So the loop
// learns of its idleness from a probe, which the first session to join
// posts behind the ready handlers, and which posts itself again after each
// pass over them: two passes in a row in which no session joined say that
// no other is about to, and the open batches run (a loop with nothing else
// to do passes twice over the probe alone); else they run after
// batchPatience passes. A context run otherwise (run(),
// poll()) still serves every batch: there each batch has its run posted
// when it opens, behind the work queued then.
//
// Where batches do not pay (power_batch.h: no IFMA kernels), the functions
// below compute at once, without suspending, as a plain call would, unless
// the context's batches were told to batch always (tests, and timing the
// scheduling, on any processor).
#ifndef DHGREET_EXCHANGE_BATCH_H_
#define DHGREET_EXCHANGE_BATCH_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution_context.hpp>
#include <asio/io_context.hpp>

#include "crypto/group.h"
#include "crypto/power_batch.h"
#include "transport/load.h"
#include "util/settings.h"

namespace dhgreet {

// g^e mod p, for a coroutine on an io_context's executor; see above.
asio::awaitable<Number> batchedGeneratorPower(Number e);
// x^e mod p, likewise.
asio::awaitable<Number> batchedPowerMod(Number x, Number e);

// Runs `context` as io_context::run does, until it is stopped or out of
// work, and runs the open batches whenever no handler is ready, or else
// after the batchPatience of `settings` (the defaults unless given) passes
// over the ready handlers; returns the number of handlers run. Tells `load`,
// when given, when the loop waits for work and when it wakes. One thread
// per context.
std::size_t runBatching(asio::io_context& context, const Settings& settings = {}, LoopLoad* load = nullptr);

// The pending batches of one execution context (asio::use_service), and the
// sizes of the batches it has run. Safe to use from any thread.
class ExponentBatches : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  enum Kind { generator, power };
  // sizes[kind][k]: how many batches of k sessions have run.
  using Sizes = std::array<std::array<std::uint64_t, batchLanes + 1>, 2>;

  // A suspended session: resumed once, with its result.
  class Waiter {
   public:
    virtual ~Waiter() = default;
    virtual void resume(const Number& result) = 0;
  };

  explicit ExponentBatches(asio::execution_context& owner);
  ~ExponentBatches() override;

  // Adds (x, e) to the open batch of `kind` (x is ignored for the
  // generator); a run is posted on `executor` as described above.
  void join(Kind kind, const Number& x, const Number& e, std::unique_ptr<Waiter> waiter,
            const asio::any_io_executor& executor);
  // From the loop that runs the context (runBatching): from now on only
  // full batches have their run posted, and the probe runs the open ones
  // after `patience` passes; the loop calls runOpen whenever it has no
  // ready work. Returns true when it ran a batch.
  void driveFromLoop(std::size_t patience);
  bool runOpen();
  Sizes sizes() const;

  // Whether this context's sessions join batches: where batches pay, or
  // after batchAlways(), which makes them join where they do not (a pass
  // then computes its inputs one after the other).
  bool batching() const;
  void batchAlways();

 private:
  struct Batch;
  void shutdown() override;
  void probe();
  bool run(const std::shared_ptr<Batch>& batch);

  mutable std::mutex mutex_;
  std::shared_ptr<Batch> open_[2];
  bool driven_ = false;
  // The probe of a driven loop, posted on probeExecutor_ while probing_:
  // it has gone over the ready handlers passes_ times of patience_, the
  // last quiet_ of them with no session joining (joins_ is counted by
  // join, and was joinsAtProbe_ when the probe last ran).
  bool probing_ = false;
  asio::any_io_executor probeExecutor_;
  std::size_t passes_ = 0;
  std::size_t quiet_ = 0;
  std::size_t patience_ = 0;
  std::uint64_t joins_ = 0;
  std::uint64_t joinsAtProbe_ = 0;
  std::atomic<bool> always_{false};
  Sizes sizes_{};
};

}  // namespace dhgreet

#endif  // DHGREET_EXCHANGE_BATCH_H_
