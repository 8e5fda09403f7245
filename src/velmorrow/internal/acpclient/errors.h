// The failures of the ACP client: ten sentinels that every failure of the client is
// recognised as, and the three failures that carry facts of their own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace velmorrow::internal::acpclient {

extern const base::Error ErrInvalidOptions;         // "acp: invalid options"
extern const base::Error ErrNotStarted;             // "acp: client is not started"
extern const base::Error ErrAlreadyStarted;         // "acp: client is already started"
extern const base::Error ErrNoSession;              // "acp: no session is open"
extern const base::Error ErrProtocolViolation;      // "acp: protocol violation"
extern const base::Error ErrUnsupportedProtocol;    // "acp: unsupported protocol version"
extern const base::Error ErrSessionMismatch;        // "acp: session ID mismatch"
extern const base::Error ErrConnectionClosed;       // "acp: connection closed"
extern const base::Error ErrRequestFailed;          // "acp: request failed"
extern const base::Error ErrProviderRequestFailed;  // "acp: provider request failed"

// The agent answered a request with an error object. Recognised as ErrRequestFailed;
// reads "acp: request failed: <method>: code <code>: <message>".
struct RPCError final : base::ErrorDetail {
  std::string Method;
  std::int64_t Code = 0;
  std::string Message;
  std::string Data;  // Raw JSON text of "data"; empty when absent.

  std::string message() const override;
  std::vector<base::Error> Unwrap() const override;
};

// An update or request named another session than the current one. Recognised as
// ErrSessionMismatch; reads `acp: session ID mismatch: expected "a", received "b"`.
struct SessionMismatchError final : base::ErrorDetail {
  std::string Expected;
  std::string Received;

  std::string message() const override;
  std::vector<base::Error> Unwrap() const override;
};

// The model provider failed the prompt's stream. Recognised as ErrProviderRequestFailed;
// reads "acp: provider request failed: <message>", or only the sentinel's text when the
// message is empty. The message is a fixed safe text, never the provider's own.
struct ProviderError final : base::ErrorDetail {
  std::string Message;

  std::string message() const override;
  std::vector<base::Error> Unwrap() const override;
};

}  // namespace velmorrow::internal::acpclient
