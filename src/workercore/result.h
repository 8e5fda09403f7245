// What a live agent session yields on its result queue: an intermediate event, or
// (without an event) the end of a turn.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "workercore/session_event.h"

namespace workercore {

// No JSON keys.
struct Result {
  // At the end of a turn: "idle" keeps the session for the next input; "stopped" and
  // "error" end it.
  std::string Status;
  std::string Output;          // The agent's final answer.
  bool OutputEvented = false;  // The final answer was already published as events.
  std::int64_t AgentTurnDurationMS = 0;
  std::string NativeSessionID;  // Usable as a later ResumeID.
  std::optional<std::int64_t> ExitCode;
  std::string ErrorType;
  std::string ErrorMessage;
  std::string ErrorDetail;
  std::string ContextRevision;  // For turn-boundary receipts.
  // At the end of a turn, from a driver that tells its inputs apart: the receipt ids
  // of the inputs this turn took (several when the agent took queued inputs together);
  // the inputs it did not name are still waiting for a turn of their own. Absent: the
  // turn took every input delivered so far (an input that joined the running turn).
  std::optional<std::vector<std::string>> AnsweredReceipts;
  // At the end of a turn: the agent's own word that it ended the turn by itself, not in
  // answer to an interrupt (a turn it reports completed, a stop it gave before the
  // interrupt was sent). A stop whose interrupt went out lets such an end decide its
  // turn; any other end that follows the interrupt is the stop's confirmation.
  bool EndedByItself = false;
  // Present on an intermediate result only.
  std::optional<SessionEvent> Event;

  bool operator==(const Result&) const = default;
};

}  // namespace workercore
