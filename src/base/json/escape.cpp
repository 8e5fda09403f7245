// JSON string escaping as Go's encoding/json does it: short escapes for quote,
// backslash, \b \f \n \r \t; \u00xx for other control characters; optional \u003c
// \u003e \u0026; \u2028 and \u2029 always; each byte of invalid UTF-8 as \ufffd.
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/json/writer_internal.h"
#include "base/text/utf8_internal.h"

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

// Sixteen bytes as one vector (GCC and Clang lower it to SSE2 or NEON).
using Block = unsigned char __attribute__((vector_size(16)));
using SignedBlock = signed char __attribute__((vector_size(16)));

// Whether any of the sixteen bytes of `block` needs more than copying: a control
// character, a quote, a backslash, a byte of a multi-byte sequence, or (when asked) one
// of < > &. Each test is exact for the block as a whole, so plain text is passed over
// sixteen bytes at a time and everything else goes through the byte loop.
bool needsLook(Block block, bool escapeHTML) {
  // Read as signed, the bytes from 0x80 up are negative: one comparison finds them
  // and the control characters.
  auto found = reinterpret_cast<Block>(reinterpret_cast<SignedBlock>(block) < 0x20) |
               reinterpret_cast<Block>(block == '"') | reinterpret_cast<Block>(block == '\\');
  if (escapeHTML)
    found |= reinterpret_cast<Block>(block == '<') | reinterpret_cast<Block>(block == '>') |
             reinterpret_cast<Block>(block == '&');
  std::uint64_t halves[2];
  std::memcpy(halves, &found, sizeof halves);
  return (halves[0] | halves[1]) != 0;
}

// The end of the run of plain bytes that starts at `i`, found sixteen bytes at a time;
// the byte loop finds the exact end within the last block.
std::size_t skipPlainBlocks(std::string_view text, std::size_t i, bool escapeHTML) {
  while (text.size() - i >= sizeof(Block)) {
    Block block;
    std::memcpy(&block, text.data() + i, sizeof block);
    if (needsLook(block, escapeHTML)) break;
    i += sizeof block;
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
    i = skipPlainBlocks(text, i, escapeHTML);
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
