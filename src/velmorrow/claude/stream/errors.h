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

// A "result" line whose subtype is not "success" or that says is_error. Only that
// prompt fails; the connection stays usable. Reads "claude stream: turn failed:
// SUBTYPE" and is recognised as ErrTurnFailed.
struct TurnError final : base::ErrorDetail {
  std::string Subtype;
  std::string Stderr;  // The agent's standard error tail when the result arrived.
  std::string Result;  // The whole result line, as received.
  std::string message() const override;
  std::vector<base::Error> Unwrap() const override;
};

}  // namespace velmorrow::claude::stream
