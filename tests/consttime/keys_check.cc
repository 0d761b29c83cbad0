// Checks under valgrind's memcheck that what runs on the secrets around the
// exponentiations does not depend on them through a branch or a memory
// address: drawExponent (b from the random source, then B = g^b), agreeKey
// (s = A^b, then the key), deriveKey, Cipher::setKey, Cipher::seal,
// sealGreeting and GreetingSealer::seal, RandomPool::draw (b and the IV
// from a pool) and Cipher::open.
//
// The secret inputs (b, s, the key) are marked undefined before each call;
// memcheck then reports any conditional jump, move or address computed from
// them, and the test runs with --error-exitcode so that any report fails it.
// Results are marked defined again only to compare them with values computed
// from unmarked inputs.
//
//   keys_check          drawExponent, agreeKey, deriveKey, setKey and seal,
//                       sealGreeting, the random pool
//                       (the server), and whole sessions (runSession) over
//                       in-memory streams, with every byte of the random
//                       source secret, B = g^b and s = A^b taken in their
//                       loop's batches (batch.h): a full batch, a batch of
//                       one, and where batches do not pay (the GMP path)
//                       batches forced on them too, each quiet and verbose
//   keys_check open     setKey and open (the client's decryption)
//   keys_check client   the client's exchange (runClient) against a session
//                       on a loopback socket, with every byte of the
//                       client's random source (a) secret, quiet and
//                       verbose
//   keys_check leaky    a key derivation that first skips the leading zero
//                       bytes of s, as some DH key derivations did and so
//                       leaked them through timing: memcheck must report it
//
// libcrypto picks its AES code from the CPU, which under valgrind is the CPU
// valgrind emulates. With AES-NI both directions run on aesni_* code, which
// has no tables. Without it, encryption runs on vpaes (vector permutes, no
// tables) but CBC decryption on the table-based AES_set_decrypt_key and
// AES_decrypt, which memcheck rightly reports; so "open" skips itself on a
// CPU without AES-NI; "client" too, for the same decryption. SHA-256
// indexes its constants by the round only.
//
// Under -verbose the session and the client log b, s and the key by
// design; the lines render copies declassified at those call sites only
// (DHGREET_CT_SHOWN), so that every other use of the values stays checked.
//
// Outside valgrind the marks do nothing and only the results are checked.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <openssl/evp.h>

#include "client/client.h"
#include "crypto/group.h"
#include "crypto/random.h"
#include "crypto/seal.h"
#include "exchange/batch.h"
#include "transport/io.h"
#include "exchange/session.h"
#include "marks.h"
#include "tests/testing/fake_stream.h"

namespace {

using namespace dhgreet;
using testing::markPublic;
using testing::markSecret;

// The shape of a leaky derivation: the hash input starts at the first
// non-zero byte of s, so the loop's length is the number of leading zeros.
std::error_code leakyDeriveKey(const Number& s, Key* key) {
  SecretBytes<elementBytes> encoded;
  Element e = toElement(s);
  std::copy(e.begin(), e.end(), encoded.begin());
  std::size_t start = 0;
  while (start < encoded.size() && encoded[start] == 0) ++start;
  SecretBytes<EVP_MAX_MD_SIZE> digest;
  unsigned int size = 0;
  if (EVP_Digest(encoded.data() + start, encoded.size() - start, digest.data(), &size, EVP_sha256(), nullptr) != 1)
    return std::make_error_code(std::errc::io_error);
  std::copy_n(digest.begin(), keyBytes, key->begin());
  return {};
}

// SHA-256 of the 96 bytes, first 16 bytes, on unmarked values.
Key referenceKey(const Number& s) {
  Element e = toElement(s);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  Key key;
  if (EVP_Digest(e.data(), e.size(), digest, &size, EVP_sha256(), nullptr) == 1)
    std::copy_n(digest, keyBytes, key.begin());
  return key;
}

// The greeting under AES-128-CBC, on unmarked values.
Sealed referenceSeal(const Key& key, const Iv& iv) {
  Sealed out{};
  CipherContext ctx(EVP_CIPHER_CTX_new());
  int n = 0, tail = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &n, greeting.data(), greetingBytes) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &tail) != 1)
    out.fill(0);
  return out;
}

// A random source whose bytes come out undefined, as b's are secret from
// the moment they are drawn; the last bytes drawn are kept, defined, in
// lastDrawn for the reference.
std::mt19937_64 sourceRng(13);
Element lastDrawn;
std::error_code undefinedSource(std::span<std::uint8_t> out) {
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(sourceRng());
  std::copy_n(out.begin(), std::min(out.size(), lastDrawn.size()), lastDrawn.begin());
  VALGRIND_MAKE_MEM_UNDEFINED(out.data(), out.size());
  return {};
}

// The session's source: each draw's bytes come out undefined, and a
// defined copy of each is kept in `drawn` for the reference.
std::vector<std::vector<std::uint8_t>> drawn;
std::error_code recordingSource(std::span<std::uint8_t> out) {
  for (auto& v : out) v = static_cast<std::uint8_t>(sourceRng());
  drawn.emplace_back(out.begin(), out.end());
  VALGRIND_MAKE_MEM_UNDEFINED(out.data(), out.size());
  return {};
}

bool sameKey(Key got, const Key& expected) {
  markPublic(got);
  return std::equal(got.begin(), got.end(), expected.begin());
}

// Runs `count` sessions on one loop, as the server runs them, and checks
// each reply against values computed from unmarked inputs, and the log: one
// line each, or the five verbose lines. With `always`, the loop's batches
// batch even where they do not pay. Returns the number of failures.
int runSessions(const char* what, const std::vector<Number>& publicValues, std::size_t count, bool verbose,
                bool always) {
  int failures = 0;
  auto fail = [&](const char* why, std::size_t i) {
    std::printf("%s: %s, session %zu\n", what, why, i);
    ++failures;
  };
  std::vector<std::shared_ptr<testing::StreamScript>> scripts;
  std::vector<Number> clientValues;
  for (std::size_t i = 0; i < count; ++i) {
    clientValues.push_back(publicValues[i % publicValues.size()]);
    const Element message = toElement(clientValues.back());
    auto script = std::make_shared<testing::StreamScript>();
    script->input.assign(message.begin(), message.end());
    scripts.push_back(script);
  }
  drawn.clear();
  testing::LogCapture capture;
  asio::io_context context(1);
  ExponentBatches& batches = asio::use_service<ExponentBatches>(context);
  if (always) batches.batchAlways();
  for (const auto& script : scripts)
    asio::co_spawn(context,
                   runSession(testing::FakeStream(TupleExecutor(context.get_executor()), script), recordingSource,
                              Settings{}, verbose),
                   asio::detached);
  runBatching(context);
  const ExponentBatches::Sizes sizes = batches.sizes();
  if (batches.batching() && (sizes[ExponentBatches::generator][count] != 1 || sizes[ExponentBatches::power][count] != 1))
    fail("not one batch of each kind", 0);
  const std::vector<std::string> lines = capture.messages();
  const std::size_t linesEach = verbose ? 5 : 1;
  if (lines.size() != linesEach * scripts.size()) fail("wrong number of log lines", lines.size());
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    std::vector<std::uint8_t>& out = scripts[i]->written;
    VALGRIND_MAKE_MEM_DEFINED(out.data(), out.size());  // the reply, as the client sees it
    if (out.size() != replyBytes) {
      fail("reply length", i);
      continue;
    }
    // The b whose power is the B sent, among the bytes drawn; then the
    // IV sent must be a draw too, and the greeting sealed under A^b.
    const Number sent = fromElement(std::span<const std::uint8_t, elementBytes>(out.data(), elementBytes));
    std::optional<Number> b;
    for (const std::vector<std::uint8_t>& d : drawn)
      if (d.size() == elementBytes) {
        const Number candidate = fromElement(std::span<const std::uint8_t, elementBytes>(d.data(), elementBytes));
        if (generatorPower(candidate) == sent) {
          b = candidate;
          break;
        }
      }
    Iv iv;
    std::copy_n(out.begin() + elementBytes, ivBytes, iv.begin());
    const bool ivDrawn = std::any_of(drawn.begin(), drawn.end(), [&](const std::vector<std::uint8_t>& d) {
      return d.size() == ivBytes && std::equal(d.begin(), d.end(), iv.begin());
    });
    Sealed sealed;
    std::copy_n(out.begin() + elementBytes + ivBytes, greetingBytes, sealed.begin());
    const Key key = b ? referenceKey(powerMod(clientValues[i], *b)) : Key{};
    if (!b || !ivDrawn || sealed != referenceSeal(key, iv)) fail("wrong reply", i);
    if (!verbose) continue;
    // The verbose lines render the very values the session used.
    const std::string wanted[] = {"A: " + std::string(toDecimal(clientValues[i]).view()),
                                  "Secret b " + std::string(b ? toDecimal(*b).view() : ""),
                                  "B: " + std::string(toDecimal(sent).view()),
                                  "s: " + std::string(b ? toDecimal(powerMod(clientValues[i], *b)).view() : ""),
                                  "Key: " + std::string(toHex(key).view())};
    for (const std::string& line : wanted)
      if (std::find(lines.begin(), lines.end(), line) == lines.end()) fail(("no line " + line.substr(0, 12)).c_str(), i);
  }
  if (!verbose)
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].rfind("B: ", 0) != 0) fail("not a B line", i);
  std::printf("%s: %zu sessions, %d failures\n", what, count, failures);
  return failures;
}

// A source whose bytes stay defined: the server's, where the client is the
// one under the check.
std::error_code plainSource(std::span<std::uint8_t> out) {
  for (auto& v : out) v = static_cast<std::uint8_t>(sourceRng());
  return {};
}

// The client's whole exchange (runClient, as `dhgreet` runs it) against a
// session on a loopback socket, every byte of the client's random source
// (a) secret: the client's own code from the draw of a to the end, with A
// made public where it goes on the wire, whether the greeting decrypted
// (the outcome it reports), and under -verbose the copies of s and the
// key that its log lines render. Returns the number of failures.
int runClientExchange(bool verbose) {
  const char* what = verbose ? "client, verbose" : "client";
  asio::io_context serverContext(1);
  asio::ip::tcp::acceptor acceptor(serverContext, {asio::ip::address_v4::loopback(), 0});
  const unsigned short port = acceptor.local_endpoint().port();
  std::thread server([&] {
    Socket connection(TupleExecutor(serverContext.get_executor()));
    std::error_code error;
    acceptor.accept(connection, error);
    if (error) return;
    // Stopped when the session ends: the loop's deadline timer would keep
    // run() waiting for the handshake deadline.
    asio::co_spawn(serverContext, runSession(std::move(connection), plainSource, Settings{}, false),
                   [&](std::exception_ptr, auto) { serverContext.stop(); });
    serverContext.run();
  });
  testing::LogCapture capture;
  ClientOptions options;
  options.address = "127.0.0.1:" + std::to_string(port);
  options.verbose = verbose;
  options.timeout = std::chrono::seconds(60);  // valgrind is slow
  options.random = undefinedSource;
  const ClientOutcome outcome = runClient(options);
  server.join();
  int failures = 0;
  if (!outcome.ok || outcome.text != "F\xC3\xA9licitations !") {
    std::printf("%s: %s\n", what, outcome.text.c_str());
    ++failures;
  }
  // The server's B line, and the client's four verbose lines.
  const std::size_t lines = capture.messages().size();
  if (lines != (verbose ? 5u : 1u)) {
    std::printf("%s: %zu log lines\n", what, lines);
    ++failures;
  }
  std::printf("%s: the exchange, %d failures\n", what, failures);
  return failures;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";

  std::mt19937_64 rng(11);
  auto random = [&] {
    Number x;
    for (auto& l : x.limb) l = rng();
    return x;
  };
  auto withLeadingZeros = [&](std::size_t bytes) {
    Number x = random();
    for (std::size_t i = 0; i < bytes; ++i) x.limb[elementLimbs - 1 - i / 8] &= ~(mp_limb_t{0xff} << (56 - 8 * (i % 8)));
    return x;
  };
  // Shared secrets with no, some and almost all leading zero bytes, and
  // values below p as the exchange produces them.
  const std::vector<Number> secrets = {random(), withLeadingZeros(1), withLeadingZeros(9), withLeadingZeros(95),
                                       zero,     one,                 modulusMinusOne,     powerMod(random(), random())};
  int failures = 0;
  auto fail = [&](const char* what, std::size_t i) {
    std::printf("%s: wrong result for case %zu\n", what, i);
    ++failures;
  };

  if (mode == "leaky") {
    for (std::size_t i = 0; i < secrets.size(); ++i) {
      Key expected;
      leakyDeriveKey(secrets[i], &expected);
      Number s = secrets[i];
      markSecret(s);
      Key key;
      if (leakyDeriveKey(s, &key) || !sameKey(key, expected)) fail("leaky deriveKey", i);
    }
    std::printf("leaky deriveKey: %zu secrets, %d wrong results\n", secrets.size(), failures);
    return failures == 0 ? 0 : 1;
  }

  if (mode == "open" || mode == "client") {
#if defined(__x86_64__) || defined(__i386__)
    if (!__builtin_cpu_supports("aes")) {
      std::printf("no AES-NI: libcrypto decrypts CBC with lookup tables here, constant-time test skipped\n");
      return 0;
    }
#endif
  }
  if (mode == "client") {
    failures += runClientExchange(false);
    failures += runClientExchange(true);
    return failures == 0 ? 0 : 1;
  }
  if (mode == "open") {
    for (std::size_t i = 0; i < secrets.size(); ++i) {
      Iv iv;
      for (auto& v : iv) v = static_cast<std::uint8_t>(rng());
      const Key plainKey = referenceKey(secrets[i]);
      const Sealed sealed = referenceSeal(plainKey, iv);
      Key key = plainKey;
      markSecret(key);
      Cipher opener(Cipher::Direction::decrypt);
      SecretBytes<greetingBytes> plain;
      if (opener.setKey(key) || opener.open(iv, sealed, &plain)) fail("Cipher::open", i);
      markPublic(plain);
      if (!std::equal(plain.begin(), plain.end(), greeting.begin())) fail("Cipher::open", i);
    }
    std::printf("Cipher::setKey and open: %zu keys, %d wrong results\n", secrets.size(), failures);
    return failures == 0 ? 0 : 1;
  }

  for (std::size_t i = 0; i < secrets.size(); ++i) {
    Number s = secrets[i];
    markSecret(s);
    Key key;
    if (deriveKey(s, &key) || !sameKey(key, referenceKey(secrets[i]))) fail("deriveKey", i);
  }

  // The server's b, drawn, and B = g^b, which goes on the wire.
  for (int i = 0; i < 4; ++i) {
    Number b;
    if (drawExponent(&b, undefinedSource)) fail("drawExponent", i);
    Number publicValue = generatorPower(b);
    markPublic(publicValue);
    if (!(publicValue == generatorPower(fromElement(lastDrawn)))) fail("drawExponent and generatorPower", i);
  }

  // A public A against a secret b.
  const std::vector<Number> publicValues = {random(), generatorPower(random()), Number(2), Number(3)};
  const std::vector<Number> exponents = {random(), random(), zero, one, modulusMinusOne};
  for (std::size_t i = 0; i < publicValues.size(); ++i)
    for (std::size_t j = 0; j < exponents.size(); ++j) {
      Key expected = referenceKey(powerMod(publicValues[i], exponents[j]));
      Number b = exponents[j];
      markSecret(b);
      Key key;
      if (agreeKey(publicValues[i], b, &key) || !sameKey(key, expected)) fail("agreeKey", i * exponents.size() + j);
    }

  // Whole sessions, as the server runs them, over in-memory streams, every
  // byte the random source gives (b, the IV) secret from the moment it is
  // drawn: everything the session does with b, s and the key between the
  // read of A and the last write is under the check, quiet and verbose.
  // B alone is made public, where it goes on the wire, and under -verbose
  // the copies of b, s and the key that the log lines render.
  failures += runSessions("sessions, one batch", publicValues, batchLanes, false, false);
  failures += runSessions("sessions, one batch, verbose", publicValues, batchLanes, true, false);
  failures += runSessions("one session", publicValues, 1, false, false);
  failures += runSessions("one session, verbose", publicValues, 1, true, false);
  if (!batchesPay()) {
    // Batches where they do not pay (the GMP path): a pass then computes
    // its sessions one after the other.
    failures += runSessions("sessions, batched on GMP", publicValues, 3, false, true);
    failures += runSessions("sessions, batched on GMP, verbose", publicValues, 3, true, true);
  }

  // The server's cipher under a secret key; the IV and the greeting are public.
  for (std::size_t i = 0; i < secrets.size(); ++i) {
    Iv iv;
    for (auto& v : iv) v = static_cast<std::uint8_t>(rng());
    const Key plainKey = referenceKey(secrets[i]);
    Key key = plainKey;
    markSecret(key);
    Cipher sealer;
    Sealed sealed;
    if (sealer.setKey(key) || sealer.seal(iv, greeting, &sealed)) fail("Cipher::seal", i);
    markPublic(sealed);  // the ciphertext goes on the wire
    if (sealed != referenceSeal(plainKey, iv)) fail("Cipher::seal", i);
    // The server's reused context: a sealer of its own and the thread's.
    GreetingSealer reused;
    Sealed again, threads;
    if (reused.seal(key, iv, &again) || sealGreeting(key, iv, &threads)) fail("sealGreeting", i);
    markPublic(again);
    markPublic(threads);
    if (again != referenceSeal(plainKey, iv) || threads != referenceSeal(plainKey, iv)) fail("sealGreeting", i);
  }

  // b and the IV from a random pool over a source whose bytes come out
  // undefined, as the server draws them, across a refill and in a draw
  // larger than the pool; B = g^b goes on the wire. The thread's own pool
  // (over libcrypto) draws an IV too.
  {
    drawn.clear();
    RandomPool pool(recordingSource);
    std::size_t at = 0;
    for (std::size_t i = 0; i < RandomPool::sessions + 2; ++i) {
      SecretBytes<elementBytes> bytes;
      Iv iv;
      if (pool.draw(bytes) || pool.draw(iv)) fail("RandomPool::draw", i);
      if (i == RandomPool::sessions) at = 0;  // the refill
      Number publicValue = generatorPower(fromElement(bytes));
      markPublic(publicValue);
      Element expected;
      std::copy_n(drawn.back().begin() + at, elementBytes, expected.begin());
      if (!(publicValue == generatorPower(fromElement(expected)))) fail("RandomPool::draw and generatorPower", i);
      at += RandomPool::sessionBytes;
    }
    // A draw larger than the pool, which goes to the source directly: its
    // last bytes are b.
    SecretBytes<RandomPool::poolBytes + elementBytes> large;
    if (pool.draw(large)) fail("RandomPool::draw, larger than the pool", 0);
    Number largeDrawn = generatorPower(
        fromElement(std::span<const std::uint8_t, elementBytes>(large.data() + RandomPool::poolBytes, elementBytes)));
    markPublic(largeDrawn);
    Element expected;
    std::copy_n(drawn.back().begin() + RandomPool::poolBytes, elementBytes, expected.begin());
    if (drawn.back().size() != large.size() || !(largeDrawn == generatorPower(fromElement(expected))))
      fail("RandomPool::draw, larger than the pool", 0);
    Iv iv;
    if (pooledRandom(iv)) fail("pooledRandom", 0);
  }

  std::printf("agreeKey, deriveKey, sessions, Cipher::setKey and seal, sealGreeting, the random pool: %d wrong results\n",
              failures);
  releaseThreadSealer();
  return failures == 0 ? 0 : 1;
}
