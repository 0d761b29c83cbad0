// A session fed an arbitrary client byte stream, in-process over the
// in-memory stream of the robustness tests. The input is
//   byte 0      switches: bit 0 -verbose; bits 1-2 where the output
//               breaks (never, inside B, before the IV, inside the sealed
//               greeting); bits 3-5 the size of each transfer
//   the rest    the client's byte stream; the session reads only its first
//               96 bytes, and the "random" bytes it draws come from the
//               bytes after those (b from the next 96, then the IV), zero
//               padded, so that the fuzzer steers b as well as A.
// The outcome is checked against an independent computation with mpz_powm
// and OpenSSL's EVP interface: B = 2^b mod p, s = A^b mod p, the key is the
// head of SHA-256 of s, and the sealed greeting opens under it.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <fcntl.h>
#include <unistd.h>

#include "crypto/power_internal.h"
#include "exchange/session.h"
#include "fake_stream.h"
#include "reference.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Where the session's random draws come from for the current input.
Bytes drawSource;
std::size_t drawn = 0;

std::error_code inputRandom(std::span<std::uint8_t> out) {
  for (std::uint8_t& byte : out) byte = drawn < drawSource.size() ? drawSource[drawn] : 0, ++drawn;
  return {};
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "wrong session outcome: %s\n", what);
  std::abort();
}

// The outcome the session must have had on a complete exchange.
void checkExchange(const Bytes& publicValue, const Bytes& b, const Bytes& written) {
  using namespace dhgreet::testing;
  const mpz_class& p = testModulus();
  mpz_class A = decode(publicValue), exponent = decode(b), two = 2, B, s;
  mpz_powm(B.get_mpz_t(), two.get_mpz_t(), exponent.get_mpz_t(), p.get_mpz_t());
  if (!std::equal(written.begin(), written.begin() + 96, encode96(B).begin())) fail("B is not 2^b mod p");
  if (!std::equal(written.begin() + 96, written.begin() + 112, drawSource.begin() + 96)) fail("the IV is not the one drawn");
  mpz_powm(s.get_mpz_t(), A.get_mpz_t(), exponent.get_mpz_t(), p.get_mpz_t());
  Bytes plain = cbcDecrypt(keyFor(s), Bytes(written.begin() + 96, written.begin() + 112),
                           Bytes(written.begin() + 112, written.begin() + 144));
  if (plain != expectedGreeting()) fail("the greeting does not open with A^b mod p");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dhgreet::setLogDescriptor(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  // The sessions run the exponentiation path the server would take here;
  // where the processor has IFMA that must be the IFMA one.
  namespace internal = dhgreet::power_internal;
  const bool ifma = internal::activePath() == internal::Path::ifma;
  if (internal::ifma::supported() && !ifma) fail("the IFMA path is not taken on a processor that has it");
  std::fprintf(stderr, "session_fuzzer: exponentiation path %s\n", ifma ? "IFMA" : "GMP");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::size_t chunks[] = {SIZE_MAX, 1, 3, 7, 16, 40, 95, 97};
  const std::uint8_t switches = data[0];
  const bool verbose = (switches & 1) != 0;
  static constexpr std::size_t breaks[] = {SIZE_MAX, 40, 96, 120};
  const std::size_t breakAt = breaks[(switches >> 1) & 3];

  auto script = std::make_shared<dhgreet::testing::StreamScript>();
  script->input.assign(data + 1, data + size);
  script->chunk = chunks[(switches >> 3) & 7];
  script->breakAt = breakAt;
  script->writeError = asio::error::broken_pipe;
  drawSource.assign(script->input.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(96, script->input.size())),
                    script->input.end());
  drawSource.resize(96 + 16, 0);
  drawn = 0;

  asio::io_context context;
  asio::co_spawn(context,
                 dhgreet::runSession(dhgreet::testing::FakeStream(context.get_executor(), script), inputRandom,
                                     dhgreet::testing::fakeStreamSettings, verbose),
                 asio::detached);
  context.run();

  if (script->closes != 1) fail("the stream was not closed exactly once");
  const Bytes& in = script->input;
  if (script->readOffset > 96) fail("read past the 96 bytes");
  bool complete = in.size() >= 96;
  bool refused = false;
  if (complete) {
    dhgreet::Element a;
    std::copy(in.begin(), in.begin() + 96, a.begin());
    refused = dhgreet::trivial(dhgreet::fromElement(a));
  }
  // The bytes before the break went out, however the transfers were cut.
  const std::size_t expected = complete && !refused ? std::min<std::size_t>(breakAt, 144) : 0;
  if (script->written.size() != expected) fail("wrong number of bytes written");
  if (!complete || refused) {
    if (drawn != 0) fail("drew random bytes before accepting A");
    return 0;
  }
  if (expected == 144) checkExchange(Bytes(in.begin(), in.begin() + 96), Bytes(drawSource.begin(), drawSource.begin() + 96), script->written);
  return 0;
}
