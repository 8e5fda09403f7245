// Failures of base::http requests that callers branch on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace base::http {

// Request::Timeout passed before the exchange ended: "http request timed out".
extern const Error ErrTimeout;
// More redirects than Request::MaxRedirects: "too many redirects".
extern const Error ErrTooManyRedirects;
// A redirect that would leave TLS for plain HTTP, or go to a scheme other than
// http and https: "redirect refused".
extern const Error ErrRedirectRefused;

// A 2xx body longer than Request::ReplyLimit: "response exceeds %d bytes".
class ReplyTooLargeError final : public ErrorDetail {
 public:
  explicit ReplyTooLargeError(std::int64_t limit) : Limit(limit) {}
  std::string message() const override;
  std::int64_t Limit;
};

// A failure that came after the reply's status line, while its body was read
// (sink failure, size limit, broken connection, cancellation). Its text is the
// cause's; it marks where the exchange stopped.
class BodyReadError final : public ErrorDetail {
 public:
  BodyReadError(int status, Error cause, std::string body = {})
      : Status(status), Cause(std::move(cause)), Body(std::move(body)) {}
  std::string message() const override { return Cause.message(); }
  std::vector<Error> Unwrap() const override { return {Cause}; }
  int Status;
  Error Cause;
  // Of a reply outside 2xx: the body bytes that arrived before the failure (up to
  // Request::ErrorBodyLimit), so the caller can still read what the backend said.
  // A 2xx body went to the request's sink instead and is never here.
  std::string Body;
};

}  // namespace base::http
