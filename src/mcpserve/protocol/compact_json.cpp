// A single pass over checked JSON text: outside strings white space is dropped; inside
// strings the bytes are copied, apart from the characters frames always escape. Plain runs
// are found through a byte table and copied whole, so the catalogue's long texts cost little
// at start-up.
#include "mcpserve/protocol/compact_json.h"

#include <array>

namespace mcpserve {
namespace {

using ByteSet = std::array<bool, 256>;

constexpr ByteSet byteSet(std::string_view bytes) {
  ByteSet set{};
  for (char c : bytes) set[static_cast<unsigned char>(c)] = true;
  return set;
}

// Outside strings a run ends at white space (dropped) or a quote (a string begins).
constexpr ByteSet kEndsOutside = byteSet(" \t\n\r\"");
// Inside strings a run ends at the closing quote, an escape pair, or a byte that may need
// escaping (0xE2 leads U+2028 and U+2029).
constexpr ByteSet kEndsInside = byteSet("\"\\<>&\xE2");

std::size_t runEnd(std::string_view text, std::size_t i, const ByteSet& ends) {
  while (i < text.size() && !ends[static_cast<unsigned char>(text[i])]) ++i;
  return i;
}

// Appends the escape for the byte(s) at text[i] when they need one; returns how many bytes
// were consumed (0: none, copy the byte as it is).
std::size_t appendEscape(std::string& out, std::string_view text, std::size_t i) {
  switch (text[i]) {
    case '<':
      out += "\\u003c";
      return 1;
    case '>':
      out += "\\u003e";
      return 1;
    case '&':
      out += "\\u0026";
      return 1;
    default:
      break;
  }
  // U+2028 and U+2029 are E2 80 A8 and E2 80 A9: valid JSON, but line ends to JavaScript.
  if (text.substr(i, 2) == "\xE2\x80" && i + 2 < text.size() &&
      (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
    out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
    return 3;
  }
  return 0;
}

// Copies the rest of a string whose opening quote is already written; returns the index
// after its closing quote.
std::size_t copyString(std::string& out, std::string_view text, std::size_t i) {
  while (i < text.size()) {
    std::size_t end = runEnd(text, i, kEndsInside);
    out.append(text.substr(i, end - i));
    if (end == text.size()) return end;
    if (text[end] == '"') {
      out += '"';
      return end + 1;
    }
    if (text[end] == '\\') {  // An escape pair is copied whole, so \" does not end the string.
      out.append(text.substr(end, 2));
      i = end + 2;
      continue;
    }
    std::size_t used = appendEscape(out, text, end);
    if (used == 0) {
      out += text[end];
      used = 1;
    }
    i = end + used;
  }
  return text.size();
}

}  // namespace

std::string CompactJSON(std::string_view valid) {
  std::string out;
  out.reserve(valid.size());
  std::size_t i = 0;
  while (i < valid.size()) {
    std::size_t end = runEnd(valid, i, kEndsOutside);
    out.append(valid.substr(i, end - i));
    if (end == valid.size()) break;
    i = end + 1;
    if (valid[end] != '"') continue;  // White space between tokens.
    out += '"';
    i = copyString(out, valid, i);
  }
  return out;
}

}  // namespace mcpserve
