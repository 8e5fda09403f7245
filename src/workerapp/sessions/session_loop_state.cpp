/*
 * Small helpers the session loop uses to name and classify a turn's end.
 */
#include "workerapp/sessions/session_loop_state.h"

namespace workerapp {

std::string currentCommandID(const std::optional<claimedBatch>& batch) {
  if (!batch || batch->commands.empty()) return "";
  // A plain batch reports its last command: commands A then B yield "B".
  if (!batch->isBoundary()) return batch->commands.back().ID;
  // An activeIndex past the end yields an empty id.
  if (batch->activeIndex >= batch->commands.size()) return "";
  return batch->commands[batch->activeIndex].ID;
}

std::string turnOutcome(const std::string& status) {
  if (status == "error") return "failed";
  if (status == "stopped") return "cancelled";
  return "succeeded";
}

bool endsSession(const std::string& status) { return status == "stopped" || status == "error"; }

}  // namespace workerapp
