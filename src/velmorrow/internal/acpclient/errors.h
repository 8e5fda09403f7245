// The failures of the ACP client: eleven sentinels that every failure of the client is
// recognised as, and the three failures that carry facts of their own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/sentinel.h"

namespace velmorrow::internal::acpclient {

inline constexpr base::SentinelPrefix kSentinel{"acp"};
inline const base::Error ErrInvalidOptions = kSentinel("invalid options");
inline const base::Error ErrNotStarted = kSentinel("client is not started");
inline const base::Error ErrAlreadyStarted = kSentinel("client is already started");
inline const base::Error ErrNoSession = kSentinel("no session is open");
inline const base::Error ErrProtocolViolation = kSentinel("protocol violation");
inline const base::Error ErrUnsupportedProtocol = kSentinel("unsupported protocol version");
inline const base::Error ErrSessionMismatch = kSentinel("session ID mismatch");
inline const base::Error ErrConnectionClosed = kSentinel("connection closed");
inline const base::Error ErrRequestFailed = kSentinel("request failed");
inline const base::Error ErrProviderRequestFailed = kSentinel("provider request failed");
// A cancel found a prompt's write waiting for room: the agent does not read its input.
inline const base::Error ErrInputBlocked = kSentinel("agent is not reading its input");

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
