#include <cstdint>
#include <string>
#include <string_view>

#include "base/sprintf.h"
#include "base/text/utf8_internal.h"

namespace base {
namespace {

// Approximates Go's unicode.IsPrint for the runes a message can carry: controls,
// format characters, separators other than the ASCII space, and private use are not.
bool isPrintable(char32_t rune) {
  // C0 controls and DEL through the C1 block, e.g. 0x1B, print as an escape rather than raw.
  if (rune < 0x20 || (rune >= 0x7F && rune < 0xA0)) return false;
  if (rune == 0xA0 || rune == 0xAD || rune == 0x1680 || rune == 0x202F || rune == 0x205F ||
      rune == 0x3000)
    return false;
  if (rune >= 0x2000 && rune <= 0x200F) return false;
  if (rune >= 0x2028 && rune <= 0x202E) return false;
  if (rune >= 0x2060 && rune <= 0x206F) return false;
  if (rune == 0xFEFF || (rune >= 0xFFF9 && rune <= 0xFFFB) || rune == 0xFFFE || rune == 0xFFFF)
    return false;
  if (rune >= 0xE000 && rune <= 0xF8FF) return false;
  return true;
}

}  // namespace

std::string Quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    char32_t rune = 0;
    std::size_t length = internal::DecodeRune(text, i, &rune);
    // DecodeRune gave no length: escape this single byte, e.g. 0xFF as "\xff", and resume decoding
    // at the next byte.
    if (length == 0) {
      unsigned char byte = static_cast<unsigned char>(text[i]);
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
      ++i;
      continue;
    }
    switch (rune) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (isPrintable(rune)) {
          // Copies the original bytes rather than re-encoding the rune.
          out.append(text.substr(i, length));
        } else if (rune < 0x80) {
          out += "\\x";
          out += kHex[rune >> 4];
          out += kHex[rune & 0xF];
        } else {
          int digits = rune > 0xFFFF ? 8 : 4;
          out += digits == 8 ? "\\U" : "\\u";
          for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
            out += kHex[(rune >> shift) & 0xF];
        }
    }
    i += length;
  }
  out += '"';
  return out;
}

}  // namespace base
