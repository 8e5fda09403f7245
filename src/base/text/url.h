// Absolute URLs of the backend: parsing and checking a configured base URL, and
// building request URLs from it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/text/url_escape.h"

namespace base {

// A parsed absolute URL. Path, Query and Fragment are kept escaped, as written.
struct URL {
  std::string Scheme;                   // Lower case: "https".
  std::optional<std::string> UserInfo;  // "user:password", escaped; absent when none.
  std::string Host;                     // As libcurl normalises it; IPv6 in brackets.
  std::string Port;                     // Digits; empty when the URL names none.
  std::string Path;                     // "/" for an empty path.
  std::string Query;                    // Without "?"; empty when none.
  std::string Fragment;                 // Without "#"; empty when none.

  // The URL's text: scheme "://" [user info "@"] host [":" port] path
  // ["?" query] ["#" fragment].
  std::string String() const;
  bool operator==(const URL&) const = default;
};

// Parses an absolute URL of any scheme with libcurl's parser, so the parts are read
// as libcurl will send them; dot segments in the path are resolved. A text without
// "scheme://" and an authority, with blanks, control characters or a zero byte, or
// that does not parse
// gives "parse URL: <libcurl's reason>". No failure repeats the URL, which may hold
// a password.
Result<URL> ParseURL(std::string_view text);

// ParseURL, then the scheme must be "http" or "https" and the host non-empty;
// otherwise "URL is not an absolute HTTP(S) URL".
Result<URL> ParseHTTPURL(std::string_view text);

// ParseHTTPURL, then no user information, query or fragment; otherwise
// "URL must not carry user information, a query or a fragment". This is what
// a configured backend URL must be.
Result<URL> ParseBaseURL(std::string_view text);

// `reference` (absolute, or relative as a Location header may be) resolved against
// `base` by libcurl's rules, without a fragment; "parse URL: <libcurl's reason>" when
// either does not parse. No failure repeats a URL.
Result<std::string> ResolveURLReference(std::string_view base, std::string_view reference);

// The base URL with one trailing "/" dropped from its path and the request path
// joined to it and cleaned (Go's path.Join: repeated "/" folded, dot segments
// resolved, no trailing "/"); the request path is taken as already escaped.
// Scheme, user information, host, port, query and fragment stay.
URL JoinURLPath(const URL& base, std::string_view requestPath);

}  // namespace base
