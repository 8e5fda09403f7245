// Repairing strings so that text Go's decoder reads also parses here.
#include "base/json/repair.h"

#include <cstdint>

#include "base/json/writer_internal.h"
#include "base/text/utf8_internal.h"

namespace base::json::internal {
namespace {

constexpr std::string_view kReplacementBytes = "\xef\xbf\xbd";

// The value of the \uXXXX escape at text[i], or -1 when there is none.
int escapeValue(std::string_view text, std::size_t i) {
  // Needs six bytes: the backslash, 'u' and four hex digits in either case, so the result lies
  // within 0 to 0xFFFF.
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int value = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    char c = text[k];
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

bool isHighSurrogate(int value) { return value >= 0xD800 && value <= 0xDBFF; }
bool isLowSurrogate(int value) { return value >= 0xDC00 && value <= 0xDFFF; }

// Handles the escape at text[i] (a backslash inside a string); returns its length.
std::size_t repairEscape(std::string_view text, std::size_t i, std::string& out, bool& changed) {
  int value = escapeValue(text, i);
  if (value < 0) {
    // Any other escape copies the backslash with the byte after it, so an escaped quote never ends
    // the string; a backslash as the last byte is copied alone.
    std::size_t length = i + 1 < text.size() ? 2 : 1;
    out.append(text.substr(i, length));
    return length;
  }
  if (isHighSurrogate(value) && isLowSurrogate(escapeValue(text, i + 6))) {
    out.append(text.substr(i, 12));
    return 12;
  }
  if (isHighSurrogate(value) || isLowSurrogate(value)) {
    // The replacement escape is six bytes, the same length as the one it replaces.
    out += "\\ufffd";
    changed = true;
    return 6;
  }
  out.append(text.substr(i, 6));
  return 6;
}

}  // namespace

std::optional<std::string> RepairStrings(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  bool changed = false;
  bool inString = false;
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (!inString) {
      // Outside strings every byte is copied unchanged; only a quote opens a string.
      inString = c == '"';
      out += c;
      ++i;
      continue;
    }
    if (c == '\\') {
      i += repairEscape(text, i, out, changed);
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x80) {
      inString = c != '"';
      out += c;
      ++i;
      continue;
    }
    // Zero means no valid rune starts here, so just this byte is replaced and the scan resumes at
    // the next; each bad byte of a sequence gets its own replacement.
    std::size_t length = base::internal::DecodeRune(text, i);
    if (length == 0) {
      out += kReplacementBytes;
      changed = true;
      ++i;
      continue;
    }
    out.append(text.substr(i, length));
    i += length;
  }
  if (!changed) return std::nullopt;
  return out;
}

}  // namespace base::json::internal
