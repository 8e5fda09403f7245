#include "base/http/header_rules.h"

#include <algorithm>
#include <array>

#include "base/sprintf.h"

namespace base::http::internal {
namespace {

// RFC 9110 tchar, as a table: every request's header names pass through here.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> table{};
  for (unsigned char c = '0'; c <= '9'; ++c) table[c] = true;
  for (unsigned char c = 'a'; c <= 'z'; ++c) table[c] = table[c - 'a' + 'A'] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

bool isToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return kTokenChars[static_cast<unsigned char>(c)];
  });
}

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool startsWithFold(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualFold(text.substr(0, prefix.size()), prefix);
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return lowerASCII(x) == lowerASCII(y); });
}

Error CheckMethod(std::string_view method) {
  if (!isToken(method)) return Errorf("invalid HTTP method %q", method);
  return nullptr;
}

Error CheckHeader(const Header& header) {
  if (!isToken(header.Name)) return Errorf("invalid header name %q", header.Name);
  // Framing is libcurl's; a second length from the caller would let a request
  // be read two ways.
  if (EqualFold(header.Name, "Content-Length") || EqualFold(header.Name, "Transfer-Encoding"))
    return Errorf("header %q is set by the client itself", header.Name);
  // The value is left out of the text: it may be a credential.
  // Values are long (tokens, credentials) and checked on every request: three quick
  // scans for one byte each cost less than find_first_of's test of every byte against
  // the whole set.
  const std::string_view value = header.Value;
  if (value.find('\r') != value.npos || value.find('\n') != value.npos ||
      value.find('\0') != value.npos)
    return Errorf("invalid value for header %q", header.Name);
  return nullptr;
}

bool IsOriginBoundHeader(std::string_view name) {
  return EqualFold(name, "Authorization") || EqualFold(name, "Proxy-Authorization") ||
         EqualFold(name, "Cookie") || EqualFold(name, "Host") || startsWithFold(name, "X-");
}

}  // namespace base::http::internal
