#include "velmorrow/claude/stream/errors.h"

#include "base/sprintf.h"

namespace velmorrow::claude::stream {

const base::Error ErrInvalidOptions = base::Sentinel("claude stream: invalid options");
const base::Error ErrNotStarted = base::Sentinel("claude stream: client is not started");
const base::Error ErrProtocolViolation = base::Sentinel("claude stream: protocol violation");
const base::Error ErrSessionMismatch = base::Sentinel("claude stream: session ID mismatch");
const base::Error ErrTurnFailed = base::Sentinel("claude stream: turn failed");

std::string TurnError::message() const {
  if (Message.empty()) return base::Sprintf("%s: %s", ErrTurnFailed.message(), Subtype);
  std::string text = base::Sprintf("%s: %s", ErrTurnFailed.message(), Message);
  if (Status != 0) text += base::Sprintf(" (status %d)", Status);
  return text;
}

std::vector<base::Error> TurnError::Unwrap() const { return {ErrTurnFailed}; }

}  // namespace velmorrow::claude::stream
