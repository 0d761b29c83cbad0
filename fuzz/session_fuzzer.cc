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
#include <gmp.h>
#include <openssl/evp.h>
#include <unistd.h>

#include "exchange/session.h"
#include "fake_stream.h"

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

// RAII for an mpz_t.
struct Mpz {
  mpz_t v;
  Mpz() { mpz_init(v); }
  explicit Mpz(std::span<const std::uint8_t> bigEndian) {
    mpz_init(v);
    mpz_import(v, bigEndian.size(), 1, 1, 1, 0, bigEndian.data());
  }
  ~Mpz() { mpz_clear(v); }
  Mpz(const Mpz&) = delete;
  Mpz& operator=(const Mpz&) = delete;
};

Bytes encode96(const Mpz& x) {
  Bytes out(96, 0);
  std::size_t count = (mpz_sizeinbase(x.v, 2) + 7) / 8;
  if (mpz_sgn(x.v) == 0) return out;
  if (count > 96) fail("value above 2^768");
  mpz_export(out.data() + 96 - count, nullptr, 1, 1, 1, 0, x.v);
  return out;
}

const Mpz& modulus() {
  static Mpz p;
  static bool ready = (mpz_set_str(p.v, std::string(dhgreet::modulusHex).c_str(), 16), true);
  (void)ready;
  return p;
}

Bytes openGreeting(const Bytes& key, const std::uint8_t* iv, const std::uint8_t* sealed) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  Bytes plain(48);
  int n = 0, tail = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 || EVP_DecryptUpdate(ctx.get(), plain.data(), &n, sealed, 32) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + n, &tail) != 1)
    fail("libcrypto");
  plain.resize(static_cast<std::size_t>(n + tail));
  return plain;
}

// The outcome the session must have had on a complete exchange.
void checkExchange(const Bytes& publicValue, const Bytes& b, const Bytes& written) {
  const Mpz& p = modulus();
  Mpz A(publicValue), exponent(b), two, B, s;
  mpz_set_ui(two.v, 2);
  mpz_powm(B.v, two.v, exponent.v, p.v);
  if (!std::equal(written.begin(), written.begin() + 96, encode96(B).begin())) fail("B is not 2^b mod p");
  if (!std::equal(written.begin() + 96, written.begin() + 112, drawSource.begin() + 96)) fail("the IV is not the one drawn");
  mpz_powm(s.v, A.v, exponent.v, p.v);
  Bytes encoded = encode96(s), digest(32);
  unsigned int digestSize = 0;
  if (EVP_Digest(encoded.data(), 96, digest.data(), &digestSize, EVP_sha256(), nullptr) != 1) fail("libcrypto");
  digest.resize(16);
  Bytes plain = openGreeting(digest, written.data() + 96, written.data() + 112);
  if (!std::equal(plain.begin(), plain.end(), dhgreet::greeting.begin())) fail("the greeting does not open with A^b mod p");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dhgreet::setLogDescriptor(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::size_t chunks[] = {SIZE_MAX, 1, 3, 7, 16, 40, 95, 97};
  const std::uint8_t switches = data[0];
  dhgreet::verbose = (switches & 1) != 0;
  static constexpr std::size_t breaks[] = {SIZE_MAX, 40, 96, 120};
  const std::size_t breakAt = breaks[(switches >> 1) & 3];

  auto script = std::make_shared<dhgreet::testing::StreamScript>();
  script->input.assign(data + 1, data + size);
  script->chunk = chunks[(switches >> 3) & 7];
  script->failAt = breakAt;
  script->writeError = asio::error::broken_pipe;
  drawSource.assign(script->input.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(96, script->input.size())),
                    script->input.end());
  drawSource.resize(96 + 16, 0);
  drawn = 0;

  asio::io_context context;
  asio::co_spawn(context,
                 dhgreet::runSession(dhgreet::testing::FakeStream(context.get_executor(), script), inputRandom,
                                     std::chrono::seconds(10)),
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
