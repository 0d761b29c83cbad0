#include "crypto/seal.h"

#include <algorithm>

#include "crypto/consttime.h"

namespace dhgreet {
namespace {

// Fetched once: an implicit fetch on every set-up costs more than the
// encryption itself.
const EVP_CIPHER* aes128Cbc() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
  return cipher;
}

const EVP_MD* sha256() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

}  // namespace

std::error_code deriveKey(const Number& s, Key* key) {
  SecretBytes<elementBytes> encoded;
  Element e = toElement(s);
  std::copy(e.begin(), e.end(), encoded.begin());
  wipe(e.data(), e.size());
  SecretBytes<EVP_MAX_MD_SIZE> digest;
  unsigned int size = 0;
  if (sha256() == nullptr || EVP_Digest(encoded.data(), encoded.size(), digest.data(), &size, sha256(), nullptr) != 1 ||
      size < keyBytes)
    return cryptoError();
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
