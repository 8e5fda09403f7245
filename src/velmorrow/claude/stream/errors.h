// The fixed failures of the claude stream client, and the failure of one turn that
// the agent itself reported as failed.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace velmorrow::claude::stream {

extern const base::Error ErrInvalidOptions;     // "claude stream: invalid options"
extern const base::Error ErrNotStarted;         // "claude stream: client is not started"
extern const base::Error ErrProtocolViolation;  // "claude stream: protocol violation"
extern const base::Error ErrSessionMismatch;    // "claude stream: session ID mismatch"
extern const base::Error ErrTurnFailed;         // "claude stream: turn failed"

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
