// URL parsing and reference resolution with libcurl's URL API, so the URLs the
// client checks are read exactly as libcurl will send them.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace base::http::internal {

// The parts that decide where a request goes. Scheme and host are lower case;
// Port is filled in from the scheme when the URL names none.
struct Origin {
  std::string Scheme;
  std::string Host;
  std::string Port;
  bool operator==(const Origin&) const = default;
};

// The origin of an absolute http or https URL with a host. Any other URL fails
// with a text that does not repeat the URL (it may hold secrets).
Result<Origin> ParseOrigin(std::string_view url);

// `reference` (absolute, or relative as a Location header may be) resolved
// against `base`, without a fragment.
Result<std::string> ResolveReference(std::string_view base, std::string_view reference);

}  // namespace base::http::internal
