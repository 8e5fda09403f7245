// A single pass over checked JSON text: outside strings white space is dropped; inside
// strings the bytes are copied, apart from the characters frames always escape.
#include "mcpserve/compact_json.h"

namespace mcpserve {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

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

}  // namespace

std::string CompactJSON(std::string_view valid) {
  std::string out;
  out.reserve(valid.size());
  bool inString = false;
  for (std::size_t i = 0; i < valid.size();) {
    char c = valid[i];
    if (!inString) {
      if (c == '"') inString = true;
      if (!isSpace(c)) out += c;
      ++i;
      continue;
    }
    if (c == '\\') {  // An escape pair is copied whole, so \" does not end the string.
      out.append(valid.substr(i, 2));
      i += 2;
      continue;
    }
    if (c == '"') inString = false;
    std::size_t used = appendEscape(out, valid, i);
    if (used == 0) {
      out += c;
      used = 1;
    }
    i += used;
  }
  return out;
}

}  // namespace mcpserve
