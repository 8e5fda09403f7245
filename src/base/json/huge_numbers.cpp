#include "base/json/huge_numbers.h"

#include <cmath>
#include <cstdlib>

#include "base/json/scan.h"

namespace base::json::internal {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool inNumber(char c) {
  return isDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Whether `token` is exactly one number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool numberGrammar(std::string_view token) {
  std::size_t pos = 0;
  auto digits = [&] {
    std::size_t start = pos;
    while (pos < token.size() && isDigit(token[pos])) ++pos;
    return pos > start;
  };
  auto take = [&](char c) {
    if (pos >= token.size() || token[pos] != c) return false;
    ++pos;
    return true;
  };
  take('-');
  if (!take('0') && !(pos < token.size() && token[pos] != '0' && digits())) return false;
  if (take('.') && !digits()) return false;
  if (take('e') || take('E')) {
    if (!take('+')) take('-');
    if (!digits()) return false;
  }
  return pos == token.size();
}

}  // namespace

bool IsHugeNumber(std::string_view token) {
  if (!numberGrammar(token)) return false;
  // The parser reads numbers with strtod and refuses an infinite result; the same reading
  // decides here. The token holds no NUL, so its copy ends where it does.
  std::string copy(token);
  return std::isinf(std::strtod(copy.c_str(), nullptr));
}

std::optional<std::string> ZeroHugeNumbers(std::string_view text) {
  std::optional<std::string> zeroed;
  std::size_t pos = 0;
  while (pos < text.size()) {
    char c = text[pos];
    if (c == '"') {
      // Past the string: its end is the first quote no backslash escapes.
      for (++pos;; ++pos) {
        pos = SkipPlainStringBytes(text, pos);
        if (pos >= text.size()) return zeroed;
        if (text[pos] == '\\') {
          ++pos;
          continue;
        }
        if (text[pos] == '"') break;
      }
      ++pos;
      continue;
    }
    if (c != '-' && !isDigit(c)) {
      ++pos;
      continue;
    }
    std::size_t start = pos;
    while (pos < text.size() && inNumber(text[pos])) ++pos;
    std::string_view token = text.substr(start, pos - start);
    if (!IsHugeNumber(token)) continue;
    if (!zeroed) zeroed.emplace(text);
    zeroed->replace(start, token.size(), "0" + std::string(token.size() - 1, ' '));
  }
  return zeroed;
}

}  // namespace base::json::internal
