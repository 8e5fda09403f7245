// The fixed failures of the claude stream client, and the failure of one turn that
// the agent itself reported as failed.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/sentinel.h"

namespace velmorrow::claude::stream {

inline constexpr base::SentinelPrefix kSentinel{"claude stream"};
inline const base::Error ErrInvalidOptions = kSentinel("invalid options");
inline const base::Error ErrNotStarted = kSentinel("client is not started");
inline const base::Error ErrProtocolViolation = kSentinel("protocol violation");
inline const base::Error ErrSessionMismatch = kSentinel("session ID mismatch");
inline const base::Error ErrTurnFailed = kSentinel("turn failed");
// A cancel found a prompt's write waiting for room: the agent does not read its input.
inline const base::Error ErrInputBlocked = kSentinel("agent is not reading its input");

// A turn the agent reported as failed: a "result" line whose subtype is not
// "success" or that says is_error, or a retry notice telling that the model
// provider refused the agent's credentials. Reads "claude stream: turn failed: "
// then the agent's own text and, when it gave one, " (status N)"; without a text,
// the subtype. Recognised as ErrTurnFailed.
struct TurnError final : base::ErrorDetail {
  std::string Subtype;
  std::string Message;  // What the agent said went wrong; empty when it said nothing.
  int Status = 0;       // The model provider's HTTP status; 0 when not given.
  std::string Stderr;   // The agent's standard error tail when the line arrived.
  std::string Result;   // The whole line, as received.
  std::string message() const override;
  std::vector<base::Error> Unwrap() const override;
};

}  // namespace velmorrow::claude::stream
