// SHA256_Init, _Update and _Final are deprecated in libcrypto 3.0 in favour
// of the EVP digests, which allocate at every initialisation; they remain
// the same implementation underneath, and need no heap. A libcrypto built
// without its deprecated interfaces (the Windows build's) has only EVP.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "crypto/seal.h"

#include <algorithm>

#include <openssl/sha.h>

#include "crypto/consttime.h"

namespace dhgreet {
namespace {

// Fetched once: an implicit fetch on every set-up costs more than the
// encryption itself.
const EVP_CIPHER* aes128Cbc() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
  return cipher;
}

// The key a GreetingSealer holds between seals.
constexpr std::uint8_t zeroKey[keyBytes] = {};

}  // namespace

std::error_code deriveKey(const Number& s, Key* key) {
  SecretBytes<elementBytes> encoded;
  Element e = toElement(s);
  std::copy(e.begin(), e.end(), encoded.begin());
  wipe(e.data(), e.size());
  SecretBytes<SHA256_DIGEST_LENGTH> digest;
#if defined(OPENSSL_NO_DEPRECATED_3_0)
  unsigned int size = 0;
  const bool hashed = EVP_Digest(encoded.data(), encoded.size(), digest.data(), &size, EVP_sha256(), nullptr) == 1 &&
                      size == SHA256_DIGEST_LENGTH;
#else
  SHA256_CTX state;
  const bool hashed = SHA256_Init(&state) == 1 && SHA256_Update(&state, encoded.data(), encoded.size()) == 1 &&
                      SHA256_Final(digest.data(), &state) == 1;
  wipe(&state, sizeof state);  // its chaining value is the digest
#endif
  if (!hashed) return cryptoError();
  std::copy_n(digest.begin(), keyBytes, key->begin());
  return {};
}

std::error_code agreeKey(const Number& a, const Number& b, Key* key) { return deriveKey(powerMod(a, b), key); }

std::error_code Cipher::setKey(const Key& key) {
  ctx_.reset(EVP_CIPHER_CTX_new());
  if (!ctx_ || aes128Cbc() == nullptr ||
      EVP_CipherInit_ex(ctx_.get(), aes128Cbc(), nullptr, key.data(), nullptr,
                        direction_ == Direction::encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx_.get(), 0) != 1) {
    ctx_.reset();
    return cryptoError();
  }
  return {};
}

std::error_code Cipher::run(const Iv& iv, const std::uint8_t* in, std::uint8_t* out) {
  // Without padding the update writes all 32 bytes and the final call none;
  // the final call writes into a block of its own all the same, so that
  // nothing can land past the caller's 32 bytes.
  SecretBytes<EVP_MAX_BLOCK_LENGTH> rest;
  int written = 0, tail = 0;
  if (!ctx_ || EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, nullptr, iv.data(), -1) != 1 ||
      EVP_CipherUpdate(ctx_.get(), out, &written, in, greetingBytes) != 1 ||
      written != static_cast<int>(greetingBytes) || EVP_CipherFinal_ex(ctx_.get(), rest.data(), &tail) != 1 ||
      tail != 0)
    return cryptoError();
  return {};
}

std::error_code Cipher::seal(const Iv& iv, std::span<const std::uint8_t, greetingBytes> plain, Sealed* out) {
  return run(iv, plain.data(), out->data());
}

std::error_code Cipher::open(const Iv& iv, const Sealed& sealed, SecretBytes<greetingBytes>* out) {
  return run(iv, sealed.data(), out->data());
}

std::error_code GreetingSealer::seal(const Key& key, const Iv& iv, Sealed* out) {
  if (!ctx_) {
    ctx_.reset(EVP_CIPHER_CTX_new());
    if (!ctx_ || aes128Cbc() == nullptr || EVP_CipherInit_ex(ctx_.get(), aes128Cbc(), nullptr, zeroKey, nullptr, 1) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx_.get(), 0) != 1) {
      ctx_.reset();
      return cryptoError();
    }
  }
  // As Cipher::run: the final call writes into a block of its own.
  SecretBytes<EVP_MAX_BLOCK_LENGTH> rest;
  int written = 0, tail = 0;
  if (EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, key.data(), iv.data(), 1) != 1 ||
      EVP_CipherUpdate(ctx_.get(), out->data(), &written, greeting.data(), greetingBytes) != 1 ||
      written != static_cast<int>(greetingBytes) || EVP_CipherFinal_ex(ctx_.get(), rest.data(), &tail) != 1 ||
      tail != 0 || EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, zeroKey, nullptr, 1) != 1) {
    ctx_.reset();  // freeing wipes the session key's schedule
    return cryptoError();
  }
  return {};
}

namespace {
// Not a thread_local object with a destructor: MinGW's thread-local
// destructors, which run in the thread library's cleanup, freed a context
// that had been freed already, at the server's exit.
thread_local GreetingSealer* threadSealer = nullptr;
}  // namespace

std::error_code sealGreeting(const Key& key, const Iv& iv, Sealed* out) {
  if (threadSealer == nullptr) threadSealer = new GreetingSealer;
  return threadSealer->seal(key, iv, out);
}

void releaseThreadSealer() {
  delete threadSealer;
  threadSealer = nullptr;
}

std::error_code openGreeting(const Key& key, std::span<const std::uint8_t, ivBytes + greetingBytes> message,
                             bool* matches) {
  Iv iv;
  Sealed sealed;
  std::copy_n(message.begin(), ivBytes, iv.begin());
  std::copy_n(message.begin() + ivBytes, greetingBytes, sealed.begin());
  Cipher cipher(Cipher::Direction::decrypt);
  SecretBytes<greetingBytes> plain;
  if (std::error_code error = cipher.setKey(key); error || (error = cipher.open(iv, sealed, &plain))) return error;
  // Every byte compared, without an early exit: the bytes are the key's.
  std::uint64_t difference = 0;
  for (std::size_t i = 0; i < greetingBytes; ++i) difference |= plain[i] ^ greeting[i];
  *matches = ct::isZero(difference) == 1;
  return {};
}

}  // namespace dhgreet
