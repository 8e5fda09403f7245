#include "velmorrow/internal/acpclient/errors.h"

#include "base/sprintf.h"

namespace velmorrow::internal::acpclient {

const base::Error ErrInvalidOptions = base::Sentinel("acp: invalid options");
const base::Error ErrNotStarted = base::Sentinel("acp: client is not started");
const base::Error ErrAlreadyStarted = base::Sentinel("acp: client is already started");
const base::Error ErrNoSession = base::Sentinel("acp: no session is open");
const base::Error ErrProtocolViolation = base::Sentinel("acp: protocol violation");
const base::Error ErrUnsupportedProtocol = base::Sentinel("acp: unsupported protocol version");
const base::Error ErrSessionMismatch = base::Sentinel("acp: session ID mismatch");
const base::Error ErrConnectionClosed = base::Sentinel("acp: connection closed");
const base::Error ErrRequestFailed = base::Sentinel("acp: request failed");
const base::Error ErrProviderRequestFailed = base::Sentinel("acp: provider request failed");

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
  if (Message.empty()) return ErrProviderRequestFailed.message();
  return base::Sprintf("%s: %s", ErrProviderRequestFailed.message(), Message);
}

std::vector<base::Error> ProviderError::Unwrap() const { return {ErrProviderRequestFailed}; }

}  // namespace velmorrow::internal::acpclient
