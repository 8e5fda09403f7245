#include "base/http/header_rules.h"

#include <algorithm>
#include <cctype>

#include "base/sprintf.h"

namespace base::http::internal {
namespace {

// RFC 9110 tchar.
bool isTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return isTokenChar(c); });
}

bool startsWithFold(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualFold(text.substr(0, prefix.size()), prefix);
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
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
  if (header.Value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    return Errorf("invalid value for header %q", header.Name);
  return nullptr;
}

bool IsOriginBoundHeader(std::string_view name) {
  return EqualFold(name, "Authorization") || EqualFold(name, "Proxy-Authorization") ||
         EqualFold(name, "Cookie") || EqualFold(name, "Host") || startsWithFold(name, "X-");
}

}  // namespace base::http::internal
