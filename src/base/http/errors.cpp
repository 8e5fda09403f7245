/*
 * Defines the sentinel errors callers compare against, and formats ReplyTooLargeError's text from
 * its byte limit.
 */
#include "base/http/errors.h"

#include "base/sprintf.h"

namespace base::http {

const Error ErrTimeout = Sentinel("http request timed out");
const Error ErrTooManyRedirects = Sentinel("too many redirects");
const Error ErrRedirectRefused = Sentinel("redirect refused");

std::string ReplyTooLargeError::message() const {
  return Sprintf("response exceeds %d bytes", Limit);
}

}  // namespace base::http
