/*
 * Computes expected values for tests with GMP and OpenSSL. Integers become fixed 96-byte
 * big-endian strings, and that one encoding feeds both the key hash and the conversions to and
 * from Number. Input the encoder or the cipher cannot take throws instead of yielding a wrong
 * reference value.
 */
#include "reference.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include <openssl/evp.h>

#include "crypto/libcrypto.h"

namespace dhgreet::testing {
namespace {

constexpr const char* modulusDigits =
    "BBDACEABCAACBAEEA69DCDF71345F363B5B8505C41EA7DA713855B976D75DD15339EACF36A841D54321F13366C12"
    "98EADE2366D7DF1E644F028C8D0FA44D59016EC4164A5E99F759B363D250886B5CA1A20D25B7F85D5937474682"
    "4111245124";

// With padding off, the input must be a whole number of 16-byte blocks; for 20 bytes the final
// call fails and this throws. Key and IV lengths are checked first because OpenSSL receives bare
// pointers.
Bytes cbc(const Bytes& key, const Bytes& iv, const Bytes& in, bool encrypt) {
  CipherContext ctx(EVP_CIPHER_CTX_new());
  Bytes out(in.size() + 16);
  int n = 0, tail = 0;
  if (key.size() != 16 || iv.size() != 16 || !ctx ||
      EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data(), encrypt) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail) != 1)
    throw std::runtime_error("reference AES-128-CBC failed");
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

}  // namespace

// Parsed on the first call; later calls return the same object.
const mpz_class& testModulus() {
  static const mpz_class p(modulusDigits, 16);
  return p;
}

Bytes encode96(const mpz_class& x) {
  // The sign needs its own test, since mpz_sizeinbase ignores it.
  if (x < 0 || mpz_sizeinbase(x.get_mpz_t(), 2) > 768) throw std::runtime_error("encode96: value not in [0, 2^768)");
  Bytes out(96, 0);
  if (x == 0) return out;
  // Rounds bits up to bytes, so the value lands right-aligned after zeros: 256 has 9 bits, takes 2
  // bytes and starts at offset 94.
  std::size_t count = (mpz_sizeinbase(x.get_mpz_t(), 2) + 7) / 8;
  mpz_export(out.data() + 96 - count, nullptr, 1, 1, 1, 0, x.get_mpz_t());
  return out;
}

mpz_class decode(const Bytes& bytes) {
  mpz_class x;
  mpz_import(x.get_mpz_t(), bytes.size(), 1, 1, 1, 0, bytes.data());
  return x;
}

std::string decimal(const mpz_class& x) { return x.get_str(10); }

std::string hex(const Bytes& bytes) {
  std::string out;
  char buf[3];
  for (auto b : bytes) std::snprintf(buf, sizeof buf, "%02x", b), out += buf;
  return out;
}

// Leading zeros are hashed too: s = 1 is digested as 95 zero bytes and a 1.
Bytes keyFor(const mpz_class& s) {
  Bytes encoded = encode96(s), digest(32);
  unsigned int size = 0;
  if (EVP_Digest(encoded.data(), encoded.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 || size != 32)
    throw std::runtime_error("reference SHA-256 failed");
  digest.resize(16);
  return digest;
}

Bytes cbcDecrypt(const Bytes& key, const Bytes& iv, const Bytes& sealed) { return cbc(key, iv, sealed, false); }
Bytes cbcEncrypt(const Bytes& key, const Bytes& iv, const Bytes& plain) { return cbc(key, iv, plain, true); }

Bytes expectedGreeting() {
  static const std::uint8_t text[16] = {0x46, 0xC3, 0xA9, 0x6C, 0x69, 0x63, 0x69, 0x74,
                                        0x61, 0x74, 0x69, 0x6F, 0x6E, 0x73, 0x20, 0x21};
  // The zero fill supplies the second block; 32 bytes pass through cbcEncrypt unpadded.
  Bytes g(32, 0);
  for (std::size_t i = 0; i < 16; ++i) g[i] = text[i];
  return g;
}

Number toNumber(const mpz_class& x) {
  Bytes b = encode96(x);
  Element e;
  std::copy(b.begin(), b.end(), e.begin());
  return fromElement(e);
}

mpz_class toMpz(const Number& x) {
  Element e = toElement(x);
  return decode(Bytes(e.begin(), e.end()));
}

}  // namespace dhgreet::testing
