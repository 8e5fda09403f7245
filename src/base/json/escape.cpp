// JSON string escaping as Go's encoding/json does it: short escapes for quote,
// backslash, \b \f \n \r \t; \u00xx for other control characters; optional \u003c
// \u003e \u0026; \u2028 and \u2029 always; each byte of invalid UTF-8 as \ufffd.
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/json/writer_internal.h"
#include "base/utf8_internal.h"

namespace base::json::internal {
namespace {

enum : std::uint8_t { kPlain = 0, kEscape = 1, kHTML = 2 };

constexpr std::array<std::uint8_t, 128> makeASCIIClasses() {
  std::array<std::uint8_t, 128> classes{};
  for (int c = 0; c < 0x20; ++c) classes[c] = kEscape;
  classes['"'] = kEscape;
  classes['\\'] = kEscape;
  classes['<'] = kHTML;
  classes['>'] = kHTML;
  classes['&'] = kHTML;
  return classes;
}
constexpr std::array<std::uint8_t, 128> kASCIIClasses = makeASCIIClasses();
constexpr char kHex[] = "0123456789abcdef";

void appendASCIIEscape(std::string& out, unsigned char c) {
  char shortForm = 0;
  switch (c) {
    case '"':
      shortForm = '"';
      break;
    case '\\':
      shortForm = '\\';
      break;
    case '\b':
      shortForm = 'b';
      break;
    case '\f':
      shortForm = 'f';
      break;
    case '\n':
      shortForm = 'n';
      break;
    case '\r':
      shortForm = 'r';
      break;
    case '\t':
      shortForm = 't';
      break;
    default:
      break;
  }
  if (shortForm != 0) {
    out += '\\';
    out += shortForm;
    return;
  }
  const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
  out.append(escaped, sizeof escaped);
}

// Whether any of the eight bytes of `word` needs more than copying: a control character,
// a quote, a backslash, a byte of a multi-byte sequence, or (when asked) one of < > &.
// Each test is exact for the word as a whole, so plain text is passed over eight bytes at
// a time and everything else goes through the byte loop.
bool needsLook(std::uint64_t word, bool escapeHTML) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighs = 0x8080808080808080;
  auto hasZeroByte = [](std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  auto hasByte = [&](unsigned char c) { return hasZeroByte(word ^ (kOnes * c)); };
  std::uint64_t found =
      (word & kHighs) | ((word - kOnes * 0x20) & ~word & kHighs) | hasByte('"') | hasByte('\\');
  if (escapeHTML) found |= hasByte('<') | hasByte('>') | hasByte('&');
  return found != 0;
}

// The end of the run of plain bytes that starts at `i`, found eight bytes at a time; the
// byte loop finds the exact end within the last word.
std::size_t skipPlainWords(std::string_view text, std::size_t i, bool escapeHTML) {
  while (text.size() - i >= sizeof(std::uint64_t)) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    if (needsLook(word, escapeHTML)) break;
    i += sizeof word;
  }
  return i;
}

}  // namespace

void AppendString(std::string& out, std::string_view text, bool escapeHTML) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  const std::uint8_t escapedClasses = escapeHTML ? (kEscape | kHTML) : kEscape;
  std::size_t start = 0;
  std::size_t i = 0;
  auto flush = [&] { out.append(text.data() + start, i - start); };
  while (i < text.size()) {
    i = skipPlainWords(text, i, escapeHTML);
    if (i == text.size()) break;
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if ((kASCIIClasses[c] & escapedClasses) == 0) {
        ++i;
        continue;
      }
      flush();
      appendASCIIEscape(out, c);
      start = ++i;
      continue;
    }
    std::size_t length = base::internal::DecodeRune(text, i);
    if (length == 0) {
      flush();
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8/A9) end lines in JavaScript.
    if (length == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
      flush();
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 3;
      start = i;
      continue;
    }
    i += length;
  }
  flush();
  out += '"';
}

}  // namespace base::json::internal
