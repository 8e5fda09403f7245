/*
 * Converts bytes to lower-case hexadecimal pairs and back, with failure texts worded like Go's
 * encoding/hex. HexDecode reads the text two characters at a time through digitValue, and the
 * first character that is not a hex digit becomes invalidByte's message.
 */
#include "base/text/hex.h"

#include <optional>

#include <fmt/format.h>

namespace base {
namespace {

std::optional<unsigned> digitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return std::nullopt;
}

// Go's %#U of the byte taken as a code point: the character follows when printable.
Error invalidByte(char c) {
  // Printable ASCII bytes are shown as themselves. A byte of 0xA1 or above, except 0xAD, is
  // written as the two UTF-8 bytes of code point U+00xx: for example 0xE9 becomes C3 A9. Bytes
  // 0x7F to 0xA0 and 0xAD get only their U+ number.
  auto byte = static_cast<unsigned char>(c);
  std::string shown;
  if (byte >= 0x20 && byte < 0x7F) shown = std::string(1, c);
  if (byte >= 0xA1 && byte != 0xAD) {
    shown += static_cast<char>(0xC0 | (byte >> 6));
    shown += static_cast<char>(0x80 | (byte & 0x3F));
  }
  if (!shown.empty()) shown = " '" + shown + "'";
  return New(fmt::format("encoding/hex: invalid byte: U+{:04X}{}", byte, shown));
}

}  // namespace

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xF];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  std::size_t i = 0;
  // The condition stops one short of an odd length, leaving i on the last character for the check
  // below.
  for (; i + 1 < text.size(); i += 2) {
    std::optional<unsigned> high = digitValue(text[i]);
    if (!high) return Fail(invalidByte(text[i]));
    std::optional<unsigned> low = digitValue(text[i + 1]);
    if (!low) return Fail(invalidByte(text[i + 1]));
    // For example, "4f" gives 4 << 4 | 15, which is the byte 0x4F.
    out += static_cast<char>((*high << 4) | *low);
  }
  if (text.size() % 2 == 1) {
    // Go reports a bad final character before the odd length.
    if (!digitValue(text[i])) return Fail(invalidByte(text[i]));
    return Fail(New("encoding/hex: odd length hex string"));
  }
  return out;
}

}  // namespace base
