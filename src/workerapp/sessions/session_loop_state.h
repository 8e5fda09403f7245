// The state of one session's loop: the batch the agent works on, the batches waiting
// for the turn to end, the previous turn's result and the staged assistant message.
// Touched by the loop's thread alone.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "workerapp/sessions/active_session.h"
#include "workerapp/sessions/claimed_batch.h"
#include "workerapp/sessions/claimed_boundaries.h"
#include "workercore/result.h"

namespace workerapp {

struct sessionLoopState {
  std::string sessionID;
  std::shared_ptr<activeSession> record;
  // The batch whose inputs the agent is working on.
  std::optional<claimedBatch> current;
  // Plain inputs begun while a boundary batch is current. They join the running turn
  // but keep their own executions and receipts, so the boundary batch keeps exactly
  // one receipt slot per boundary input and no input is delivered twice; they are
  // settled with the turn they joined.
  std::optional<claimedBatch> joined;
  // Claimed batches waiting for the turn to end, in arrival order.
  std::vector<claimedBatch> pending;
  // Boundaries begun and claimed here: a copy offered again is not begun twice.
  claimedBoundaries claimed;
  // The previous turn's terminal result, for preparing a turn boundary.
  std::optional<workercore::Result> lastResult;
  // The command under which an assistant message is staged; empty when none is.
  std::string stagedCommandID;
  // A stage or promotion failed: nothing more is staged and the turn is not
  // committed atomically.
  bool stagingFailed = false;
};

// The command a turn's end reports: none without a batch, the active input of a
// boundary batch (bounds-checked), else the batch's last command.
std::string currentCommandID(const std::optional<claimedBatch>& batch);

// The outcome of a turn that ended with `status`: "failed" for "error", "cancelled"
// for "stopped", "succeeded" for anything else.
std::string turnOutcome(const std::string& status);

// "stopped" and "error" end the session; any other status keeps it.
bool endsSession(const std::string& status);

// What a step of the loop tells the loop to do next.
enum class loopStep { Wait, End };

}  // namespace workerapp
