// The origin of a request URL: what decides where a request goes, and whether a
// redirect stays where the request was sent.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace base::http::internal {

// Scheme and host are lower case; Port is filled in from the scheme when the URL names
// none.
struct Origin {
  std::string Scheme;
  std::string Host;
  std::string Port;
  bool operator==(const Origin&) const = default;
};

// The origin of an absolute http or https URL with a host, read by base::ParseHTTPURL
// (so "http:/host" and "http:///host" are refused). Its failures do not repeat the
// URL, which may hold secrets.
Result<Origin> ParseOrigin(std::string_view url);

}  // namespace base::http::internal
