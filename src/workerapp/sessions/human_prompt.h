// The "user_message" event that publishes what a person typed in the chat, and how
// long the backend client may hold an event of an unviewed session.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/text/time.h"
#include "workercore/command.h"
#include "workercore/session_event.h"

namespace workercore {
class Backend;
}

namespace workerapp {

// The event for a command whose prompt a person typed ("human_chat_v1"), not a
// prewarm, with a non-blank prompt or attachments; nullopt otherwise. Its delivery
// delay is left zero.
std::optional<workercore::SessionEvent> humanPromptEvent(const workercore::Command& command,
                                                         base::Time now);

// Failures are never held back; tool calls, tool results and user messages may be,
// by the backend's delay for the session (capped at 5 s); everything else goes at
// once. Asks the backend for its delay capability on each call.
std::chrono::nanoseconds sessionEventDeliveryDelay(workercore::Backend& backend,
                                                   const std::string& sessionID,
                                                   const workercore::SessionEvent& event);

}  // namespace workerapp
