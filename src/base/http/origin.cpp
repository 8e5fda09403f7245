/*
 * Builds an origin from base::ParseHTTPURL's result, lower-casing the host and defaulting an empty
 * port to 443 for https, else 80.
 */
#include "base/http/origin.h"

#include "base/text/strings.h"
#include "base/text/url.h"

namespace base::http::internal {

Result<Origin> ParseOrigin(std::string_view url) {
  URL parsed = TRY(ParseHTTPURL(url));
  Origin origin{parsed.Scheme, LowerASCII(parsed.Host), parsed.Port};
  if (origin.Port.empty()) origin.Port = origin.Scheme == "https" ? "443" : "80";
  return origin;
}

}  // namespace base::http::internal
