/*
 * Gives the three error details their text and their sentinel: each message begins with its
 * sentinel's own text, and each Unwrap names only that sentinel, so a check for the sentinel
 * recognises the detail.
 */
#include "velmorrow/internal/acpclient/errors.h"

#include "base/sprintf.h"

namespace velmorrow::internal::acpclient {

std::string RPCError::message() const {
  return base::Sprintf("%s: %s: code %d: %s", ErrRequestFailed.message(), Method, Code, Message);
}

std::vector<base::Error> RPCError::Unwrap() const { return {ErrRequestFailed}; }

std::string SessionMismatchError::message() const {
  return base::Sprintf("%s: expected %q, received %q", ErrSessionMismatch.message(), Expected,
                       Received);
}

std::vector<base::Error> SessionMismatchError::Unwrap() const { return {ErrSessionMismatch}; }

std::string ProviderError::message() const {
  // An empty message reads as the bare sentinel, with no trailing ": ".
  if (Message.empty()) return ErrProviderRequestFailed.message();
  return base::Sprintf("%s: %s", ErrProviderRequestFailed.message(), Message);
}

std::vector<base::Error> ProviderError::Unwrap() const { return {ErrProviderRequestFailed}; }

}  // namespace velmorrow::internal::acpclient
