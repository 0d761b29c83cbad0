// Containers for secret bytes that wipe themselves when they die.
//
// Every copy wipes itself too, so a copy never leaves a secret behind. The
// wipe is a memset that the compiler cannot drop as a dead store: the empty
// asm statement after it may read the memory, so the zeros must be there.
#ifndef DHGREET_CRYPTO_SECRET_H_
#define DHGREET_CRYPTO_SECRET_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace dhgreet {

inline void wipe(void* data, std::size_t size) {
  if (size == 0) return;
  std::memset(data, 0, size);
  __asm__ __volatile__("" : : "r"(data) : "memory");
}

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

// Text of at most N characters that may hold a secret, kept in the object
// itself: a rendering that costs no heap allocation. The logger treats it
// as a value, as it does a SecretString. Every character of the storage is
// wiped when it dies; a move copies the characters and wipes the source,
// which is left empty.
template <std::size_t N>
class SecretText {
 public:
  SecretText() = default;
  SecretText(SecretText&& other) noexcept : size_(other.size_) {
    std::memcpy(chars_, other.chars_, N);
    other.size_ = 0;
    wipe(other.chars_, N);
  }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { wipe(chars_, N); }

  static constexpr std::size_t capacity() { return N; }
  // The storage, for a rendering written in place; setSize then says how
  // many of its characters are the text (at most N).
  char* storage() { return chars_; }
  void setSize(std::size_t size) { size_ = size < N ? size : N; }
  std::string_view view() const { return {chars_, size_}; }

 private:
  char chars_[N];
  std::size_t size_ = 0;
};

}  // namespace dhgreet

#endif  // DHGREET_CRYPTO_SECRET_H_
