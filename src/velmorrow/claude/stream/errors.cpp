/*
 * Formats and unwraps TurnError, so its text gives the agent's reason and base::Is finds
 * ErrTurnFailed.
 */
#include "velmorrow/claude/stream/errors.h"

#include "base/sprintf.h"

namespace velmorrow::claude::stream {

std::string TurnError::message() const {
  if (Message.empty()) return base::Sprintf("%s: %s", ErrTurnFailed.message(), Subtype);
  std::string text = base::Sprintf("%s: %s", ErrTurnFailed.message(), Message);
  // A Status of 0 means none was given, so no suffix is added.
  if (Status != 0) text += base::Sprintf(" (status %d)", Status);
  return text;
}

std::vector<base::Error> TurnError::Unwrap() const { return {ErrTurnFailed}; }

}  // namespace velmorrow::claude::stream
