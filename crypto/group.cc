/*
 * Defines the group's constants and turns Numbers into wire bytes, decimal or hexadecimal text,
 * and wire bytes back into Numbers.
 */
#include "crypto/group.h"

namespace dhgreet {
namespace {

// Borrows through the limbs: a zero limb wraps to all ones and the loop goes on, the first
// non-zero one absorbs the borrow and stops it. Zero would become 2^768 - 1.
constexpr Number minusOne(Number n) {
  for (mp_limb_t& l : n.limb)
    if (l-- != 0) break;
  return n;
}

}  // namespace

constinit const Number modulus = Number::fromHex(modulusHex);
constinit const Number generator{2};
// Parses the digits again because modulus is const but not constexpr, so a constant expression
// cannot read it.
constinit const Number modulusMinusOne = minusOne(Number::fromHex(modulusHex));
constinit const Number zero{};
constinit const Number one{1};

bool trivial(const Number& x) { return x == zero || x == one || x == modulusMinusOne; }

Element toElement(const Number& x) {
  Element out;
  // i counts from the least significant byte: byte 10 is bits 16 to 23 of limb 1 and goes to
  // out[85].
  for (std::size_t i = 0; i < elementBytes; ++i)
    out[elementBytes - 1 - i] = static_cast<std::uint8_t>(x.limb[i / 8] >> (8 * (i % 8)));
  return out;
}

Number fromElement(std::span<const std::uint8_t, elementBytes> bytes) {
  Number x;
  for (std::size_t i = 0; i < elementBytes; ++i)
    x.limb[i / 8] |= static_cast<mp_limb_t>(bytes[elementBytes - 1 - i]) << (8 * (i % 8));
  return x;
}

DecimalText toDecimal(const Number& x) {
  DecimalText out;
  char* text = out.storage();
  // mpn_get_str destroys its input and wants the top limb non-zero.
  Number scratch = x;
  mp_size_t size = elementLimbs;
  while (size > 0 && scratch.limb[size - 1] == 0) --size;
  // Zero has no non-zero limb to pass to mpn_get_str, so it is written by hand.
  if (size == 0) {
    text[0] = '0';
    out.setSize(1);
    return out;
  }
  // The digits' values (0 to 9) land in the text's own storage, with
  // leading zeros at times; one pass moves them forward as characters.
  auto* digits = reinterpret_cast<unsigned char*>(text);
  const std::size_t n = mpn_get_str(digits, 10, scratch.limb.data(), size);
  std::size_t lead = 0;
  while (lead + 1 < n && digits[lead] == 0) ++lead;
  // Writes never run ahead of reads, as i - lead is at most i, so the digits can be moved in
  // place.
  for (std::size_t i = lead; i < n; ++i) text[i - lead] = static_cast<char>('0' + digits[i]);
  out.setSize(n - lead);
  return out;
}

SecretString toHex(std::span<const std::uint8_t> bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  SecretString out(2 * bytes.size());
  for (std::uint8_t b : bytes) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

}  // namespace dhgreet
