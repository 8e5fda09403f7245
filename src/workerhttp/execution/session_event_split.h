// Fitting one session event into the backend's event body limit: a text too long
// for one event is cut at character boundaries into several events, each repeating
// the payload.
#pragma once

#include <cstdint>
#include <vector>

#include "base/result.h"
#include "workercore/session_event.h"

namespace workerhttp {

// Text plus payload JSON of one event, at most.
inline constexpr std::int64_t kMaxSessionEventBody = 196608;

// True when the event carries a payload (neither null nor an empty object).
bool hasPayload(const workercore::SessionEvent& event);

// The event itself when its text fits beside its payload, else copies of it whose
// texts are consecutive pieces of the text. Failures: "Session event text is not
// valid UTF-8", "encode Session event payload: %w", "Session event payload is %d
// bytes; maximum event body is %d", "Session event text cannot be split within the
// event body limit", "Session event text cannot be split at a UTF-8 boundary".
base::Result<std::vector<workercore::SessionEvent>> splitSessionEvent(
    const workercore::SessionEvent& event);

}  // namespace workerhttp
