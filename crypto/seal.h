// Key derivation and the sealed greeting.
//
// The session key is the first 16 bytes of SHA-256 over the 96-byte
// encoding of the shared secret. The greeting is 32 fixed bytes, sealed with
// AES-128 in CBC mode without padding under that key and a 16-byte IV.
#ifndef DHGREET_CRYPTO_SEAL_H_
#define DHGREET_CRYPTO_SEAL_H_

#include <array>
#include <cstdint>
#include <system_error>

#include "crypto/group.h"
#include "crypto/libcrypto.h"
#include "crypto/secret.h"

namespace dhgreet {

inline constexpr std::size_t keyBytes = 16;
inline constexpr std::size_t ivBytes = 16;
inline constexpr std::size_t greetingBytes = 32;

// What a server sends after its public value: the IV, then the sealed greeting.
inline constexpr std::size_t replyBytes = elementBytes + ivBytes + greetingBytes;

using Key = SecretBytes<keyBytes>;
using Iv = std::array<std::uint8_t, ivBytes>;
using Sealed = std::array<std::uint8_t, greetingBytes>;

// "Félicitations !" in UTF-8 (16 bytes) and 16 zero bytes.
inline constexpr std::array<std::uint8_t, greetingBytes> greeting = {
    0x46, 0xC3, 0xA9, 0x6C, 0x69, 0x63, 0x69, 0x74, 0x61, 0x74, 0x69, 0x6F, 0x6E, 0x73, 0x20, 0x21};

// First 16 bytes of SHA-256(toElement(s)). Fails only if libcrypto does.
// No heap allocation: the hash state lives on the stack and is wiped after
// use (libcrypto 3.0's EVP digest contexts allocate their state at every
// initialisation, even when reused).
std::error_code deriveKey(const Number& s, Key* key);
// The key agreed with the peer whose public value is `a`, for the secret
// exponent `b`: deriveKey(a^b mod p). Logs nothing; s lives only inside.
std::error_code agreeKey(const Number& a, const Number& b, Key* key);

// AES-128-CBC without padding, encrypting or decrypting. The context is
// freed, and so wiped, when the Cipher dies.
class Cipher {
 public:
  enum class Direction { encrypt, decrypt };
  explicit Cipher(Direction direction = Direction::encrypt) : direction_(direction) {}

  // Sets the key; the IV comes with each seal or open.
  std::error_code setKey(const Key& key);
  std::error_code seal(const Iv& iv, std::span<const std::uint8_t, greetingBytes> plain, Sealed* out);
  std::error_code open(const Iv& iv, const Sealed& sealed, SecretBytes<greetingBytes>* out);

 private:
  std::error_code run(const Iv& iv, const std::uint8_t* in, std::uint8_t* out);

  Direction direction_;
  CipherContext ctx_;
};

// The server's sealing, with no heap allocation per greeting: one
// AES-128-CBC context, allocated by the first seal and then kept. Each
// seal sets the key and IV on it without replacing the cipher (libcrypto
// then re-keys the context it has, with no allocation), seals the greeting,
// and sets the all-zero key on it at once: between seals the context holds
// the zero key's schedule, which overwrites the whole of the session key's,
// and a chaining block that is the last ciphertext block, public. A failed
// call frees the context (which wipes it); the next seal makes a new one.
// The context is freed, and so wiped, when the sealer dies. One thread at a
// time.
class GreetingSealer {
 public:
  GreetingSealer() = default;
  GreetingSealer(const GreetingSealer&) = delete;
  GreetingSealer& operator=(const GreetingSealer&) = delete;

  // The greeting sealed under `key` and `iv` into *out.
  std::error_code seal(const Key& key, const Iv& iv, Sealed* out);
  // The context (null before the first seal and after a failure), so that
  // tests can see through libcrypto's own calls which key it holds.
  EVP_CIPHER_CTX* context() { return ctx_.get(); }

 private:
  CipherContext ctx_;
};

// GreetingSealer::seal on this thread's sealer, created by the thread's
// first seal.
std::error_code sealGreeting(const Key& key, const Iv& iv, Sealed* out);

// Frees (and so wipes) this thread's sealer; the next seal makes a new one.
// A thread that seals calls it when it is done (the server's event loops
// do); a thread that does not leaves its sealer, which holds the zero key,
// to the end of the process.
void releaseThreadSealer();

// The client's side: decrypts the IV and sealed greeting that follow B
// and sets *matches to whether all 32 bytes are the greeting. Fails only
// if libcrypto does.
std::error_code openGreeting(const Key& key, std::span<const std::uint8_t, ivBytes + greetingBytes> message,
                             bool* matches);

}  // namespace dhgreet

#endif  // DHGREET_CRYPTO_SEAL_H_
