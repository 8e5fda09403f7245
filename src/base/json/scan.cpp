// Value extents over JSON text, for raw spans and for trailing-data handling.
#include "base/json/scan.h"

namespace base::json::internal {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isDelimiter(char c) {
  return isSpace(c) || c == ',' || c == ']' || c == '}' || c == ':' || c == '[' || c == '{' ||
         c == '"';
}

// The index after the string whose opening quote is at text[pos]; nullopt if open.
std::optional<std::size_t> stringEnd(std::string_view text, std::size_t pos) {
  for (std::size_t i = pos + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
      continue;
    }
    if (text[i] == '"') return i + 1;
  }
  return std::nullopt;
}

}  // namespace

std::size_t SkipSpace(std::string_view text, std::size_t pos) {
  while (pos < text.size() && isSpace(text[pos])) ++pos;
  return pos;
}

std::optional<ValueExtent> ScanValue(std::string_view text, std::size_t pos, int maxDepth) {
  if (pos >= text.size()) return std::nullopt;
  char first = text[pos];
  if (first == '"') {
    auto end = stringEnd(text, pos);
    if (!end) return std::nullopt;
    return ValueExtent{*end, 0, 0};
  }
  if (first != '{' && first != '[') {
    std::size_t end = pos + 1;
    while (end < text.size() && !isDelimiter(text[end])) ++end;
    return ValueExtent{end, 0, 0};
  }
  int depth = 0;
  int deepest = 0;
  std::size_t elements = 0;
  for (std::size_t i = pos; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      auto end = stringEnd(text, i);
      if (!end) return std::nullopt;
      i = *end - 1;
      continue;
    }
    if (c == '{' || c == '[') {
      ++elements;
      if (++depth > deepest) deepest = depth;
      if (deepest > maxDepth) return ValueExtent{i + 1, deepest, elements};
      continue;
    }
    if (c == ',') ++elements;
    if ((c == '}' || c == ']') && --depth == 0) return ValueExtent{i + 1, deepest, elements};
  }
  return std::nullopt;
}

}  // namespace base::json::internal
