// The failure of a backend reply with an error status, and the "Retry-After" seconds it
// carries.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace mcpserve {

// The failure of a reply with a 3xx status, which the service's API never gives:
// "<method> <path> -> unexpected redirect (status <status>)".
extern const base::Error ErrUnexpectedRedirect;

// A reply with status 400 or more. Found with base::As<backendError>.
class backendError final : public base::ErrorDetail {
 public:
  backendError(std::string method, std::string path, int status, std::string body,
               double retryAfter)
      : Method(std::move(method)),
        Path(std::move(path)),
        Status(status),
        Body(std::move(body)),
        RetryAfter(retryAfter) {}
  // "GET /path -> 404", or with ": " and the body when there is one.
  std::string message() const override;

  std::string Method;
  std::string Path;  // As the caller passed it.
  int Status;
  // Without surrounding white space; of a long body only the first 4 KiB (cut on a
  // character boundary) and " [cut at 4096 bytes]".
  std::string Body;
  double RetryAfter;  // Seconds; 0 when the reply gave none that is usable.
};

// The seconds of a "Retry-After" value: a plain decimal number greater than zero, else 0
// (absent, a date, zero, negative, not finite, or not a number).
double retryAfterSeconds(std::string_view value);

}  // namespace mcpserve
