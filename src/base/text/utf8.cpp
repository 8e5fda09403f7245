#include "base/text/utf8_internal.h"

namespace base::internal {
namespace {

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

// The byte ranges of the second byte exclude overlong forms (after E0 and F0),
// surrogates (after ED) and code points above U+10FFFF (after F4).
std::size_t DecodeRune(std::string_view text, std::size_t i, char32_t* rune) {
  auto at = [&](std::size_t k) -> unsigned char {
    return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
  };
  unsigned char c = at(0);
  std::size_t length = 0;
  if (i < text.size() && c < 0x80) {
    length = 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    length = isContinuation(at(1)) ? 2 : 0;
  } else if (c >= 0xE0 && c <= 0xEF) {
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    length = at(1) >= lo && at(1) <= hi && isContinuation(at(2)) ? 3 : 0;
  } else if (c >= 0xF0 && c <= 0xF4) {
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    length = at(1) >= lo && at(1) <= hi && isContinuation(at(2)) && isContinuation(at(3)) ? 4 : 0;
  }
  if (length == 0 || rune == nullptr) return length;
  char32_t value = length == 1 ? c : c & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) value = (value << 6) | (at(k) & 0x3F);
  *rune = value;
  return length;
}

}  // namespace base::internal
