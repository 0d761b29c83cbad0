// Containers for secret bytes that wipe themselves when they die.
//
// Every copy wipes itself too, so a copy never leaves a secret behind; the
// wipe goes through OPENSSL_cleanse, which the compiler cannot elide.
#ifndef DHGREET_UTIL_SECRET_H_
#define DHGREET_UTIL_SECRET_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <openssl/crypto.h>

namespace dhgreet {

inline void wipe(void* data, std::size_t size) { OPENSSL_cleanse(data, size); }

// A fixed number of secret bytes.
template <std::size_t N>
struct SecretBytes : std::array<std::uint8_t, N> {
  SecretBytes() : std::array<std::uint8_t, N>{} {}
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes&) = default;
  ~SecretBytes() { wipe(this->data(), N); }
};

// Text that may hold a secret (a decimal or hexadecimal rendering). The
// logger treats it as a value rather than as text. Text only grows through
// push_back, which wipes the old buffer whenever the text outgrows it, so
// no unwiped copy is left behind; reserving the final size up front saves
// that work. A moved-from SecretString is empty and still wipes its buffer.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::size_t capacity) { text_.reserve(capacity); }
  SecretString(SecretString&& other) noexcept : text_(std::move(other.text_)) {}
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;
  ~SecretString() { wipe(text_.data(), text_.capacity()); }

  void push_back(char c) {
    if (text_.size() == text_.capacity()) {
      std::string larger;
      larger.reserve(2 * text_.capacity() + 1);
      larger.append(text_);
      wipe(text_.data(), text_.capacity());
      text_.swap(larger);
    }
    text_.push_back(c);
  }
  std::string_view view() const { return text_; }

 private:
  std::string text_;
};

}  // namespace dhgreet

#endif  // DHGREET_UTIL_SECRET_H_
