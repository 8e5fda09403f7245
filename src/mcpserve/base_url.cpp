/*
 * Checks the configured backend URL by hand. checkBaseURL trims the text and strips trailing
 * slashes. validBaseURL then checks the bytes, the scheme and the "//" prefix, and hands the
 * authority to validAuthority, which splits off the host and port and checks them.
 */
#include "mcpserve/base_url.h"

#include <algorithm>

#include "base/text/strings.h"

namespace mcpserve {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool allDigits(std::string_view text) { return std::all_of(text.begin(), text.end(), isDigit); }

// Bytes a registered host name or an IPv6 literal may hold (letters, digits and the
// unreserved, sub-delimiter and percent characters).
bool hostByte(char c) {
  // A byte of 0x80 or above passes so that UTF-8 host names are accepted. ':' is allowed so that a
  // bracketed IPv6 literal passes the same check.
  return isAlpha(c) || isDigit(c) ||
         std::string_view("-._~!$&'()*+,;=%:").find(c) != std::string_view::npos ||
         static_cast<unsigned char>(c) >= 0x80;
}

bool validHost(std::string_view host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), hostByte);
}

// host [":" port], or "[" IPv6 "]" [":" port].
bool validAuthority(std::string_view authority) {
  // The authority ends at the first '/', so an '@' later in the path is never seen here.
  if (authority.find('@') != std::string_view::npos) return false;  // User information.
  std::string_view host = authority;
  std::string_view port;
  // For a bracketed host, the host is the text between '[' and the first ']'. What follows must be
  // empty or ':' and a port, so "[::1]:8080" gives host "::1" and port "8080".
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return false;
    if (!rest.empty()) port = rest.substr(1);
  } else if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    // The last colon splits off the port, so an unbracketed IPv6 literal such as "a:b:80" leaves a
    // colon in the host and is refused.
    if (host.find(':') != std::string_view::npos) return false;
  }
  // allDigits of an empty port is true, so both "host" and "host:" pass.
  return validHost(host) && allDigits(port);
}

bool validBaseURL(std::string_view url) {
  for (char c : url) {
    auto byte = static_cast<unsigned char>(c);
    // Every byte up to 0x20 is refused, which includes a space inside the URL.
    if (byte <= 0x20 || byte == 0x7f) return false;
  }
  if (url.find_first_of("?#") != std::string_view::npos) return false;
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme(url.substr(0, colon));
  // Only letters are lowered, so "HTTPS" and "Http" match the schemes below.
  for (char& c : scheme) c = isAlpha(c) ? static_cast<char>(c | 0x20) : c;
  if (scheme != "http" && scheme != "https") return false;
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  return validAuthority(rest.substr(0, rest.find('/')));
}

}  // namespace

base::Result<std::string> checkBaseURL(std::string_view text) {
  std::string_view url = base::TrimSpace(text);
  while (url.ends_with('/')) url.remove_suffix(1);
  if (url.empty()) return base::Fail(base::New("mcpserve: backend URL is required"));
  if (!validBaseURL(url)) return base::Fail(base::New("mcpserve: backend URL is invalid"));
  return std::string(url);
}

}  // namespace mcpserve
