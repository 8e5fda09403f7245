// Re-laying JSON text with two-blank indentation, as Go's json.Indent does.
#include "base/json/indent.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/writer.h"

namespace base::json {
namespace {

void newline(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

// Copies the string starting at text[i] (a quote) and returns the index after it.
std::size_t copyString(std::string& out, std::string_view text, std::size_t i) {
  std::size_t start = i++;
  while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
  i = i < text.size() ? i + 1 : text.size();
  out.append(text.data() + start, i - start);
  return i;
}

}  // namespace

std::string Indent(std::string_view compactJSON) { return *Indent(compactJSON, std::string::npos); }

std::optional<std::string> Indent(std::string_view compactJSON, std::size_t limit) {
  std::string out;
  out.reserve(std::min(limit, compactJSON.size() * 2 + 1));
  int depth = 0;
  // Set after an opening bracket: the next token goes on a new line unless it
  // closes the container, so empty containers stay {} and [].
  bool needIndent = false;
  std::size_t i = 0;
  while (i < compactJSON.size()) {
    if (out.size() > limit) return std::nullopt;
    char c = compactJSON[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    if (needIndent && c != '}' && c != ']') {
      needIndent = false;
      newline(out, depth);
    }
    if (c == '"') {
      i = copyString(out, compactJSON, i);
      continue;
    }
    ++i;
    switch (c) {
      case '{':
      case '[':
        out += c;
        ++depth;
        needIndent = true;
        break;
      case ',':
        out += c;
        newline(out, depth);
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        if (depth > 0) --depth;
        if (needIndent) {
          needIndent = false;
        } else {
          newline(out, depth);
        }
        out += c;
        break;
      default:
        out += c;
        break;
    }
  }
  out += '\n';
  if (out.size() > limit) return std::nullopt;
  return out;
}

}  // namespace base::json
