/*
 * Builds the quoted text in one pass from left to right. A byte below 0x80 is escaped or copied by
 * itself; at a higher one decodeUtf8 measures the sequence and printable decides between copying
 * its bytes and escaping its code point. Each round consumes at least one byte, valid or not, so
 * the loop ends.
 */
#include "util/quote.h"

#include <cstdio>

namespace dhgreet {
namespace {

// Decodes one UTF-8 sequence at the start of `s`; returns its length, or 0
// when the bytes there are not valid UTF-8.
std::size_t decodeUtf8(std::string_view s, char32_t* rune) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(0);
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    // The size is checked before the byte is read, so a sequence cut off by the end of the text is
    // simply invalid.
    return i < s.size() && byte(i) >= lo && byte(i) <= hi;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
    *rune = (char32_t(b0 & 0x1F) << 6) | (byte(1) & 0x3F);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // After E0 the second byte starts at A0, which shuts out overlong forms of code points below
    // 0x800; after ED it ends at 9F, which shuts out the surrogates D800 to DFFF.
    unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
    if (cont(1, lo, hi) && cont(2)) {
      *rune = (char32_t(b0 & 0x0F) << 12) | (char32_t(byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
      return 3;
    }
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    // Likewise F0 needs 90 or more, as less would encode below 0x10000, and F4 allows 8F at most,
    // the last code point being 0x10FFFF.
    unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (cont(1, lo, hi) && cont(2) && cont(3)) {
      *rune = (char32_t(b0 & 0x07) << 18) | (char32_t(byte(1) & 0x3F) << 12) |
              (char32_t(byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
      return 4;
    }
  }
  return 0;
}

// Code points beyond ASCII that do not print: controls, separators other
// than the blank, format characters, private use and non-characters.
bool printable(char32_t r) {
  if (r <= 0xA0) return false;
  if (r == 0xAD || r == 0x061C || r == 0x180E) return false;
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF)
    return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || (r >= 0xFFF0 && r <= 0xFFFB)) return false;
  // The mask matches the last two code points of each plane, 0x1FFFF as well as 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE || (r >= 0xFDD0 && r <= 0xFDEF)) return false;
  if (r >= 0xF0000) return false;
  return true;
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out = "\"";
  char buf[16];
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    char32_t rune = 0;
    std::size_t n = decodeUtf8(text.substr(i), &rune);
    // Just the lead byte is given up: E2 80 before an 'A' gives \xe2\x80A, as 80 fails by itself
    // in the next round.
    if (n == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
      ++i;
      continue;
    }
    if (printable(rune)) {
      out.append(text.substr(i, n));
    } else if (rune < 0x10000) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(rune));
      out += buf;
    } else {
      std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(rune));
      out += buf;
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace dhgreet
