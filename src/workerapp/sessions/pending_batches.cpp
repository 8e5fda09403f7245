/*
 * Keeps a session loop's list of batches waiting for the turn to end and fills it from the
 * session's control queue. drainPendingBatches checks for a stop before taking any item.
 * addPendingBatch is where repeated copies of one boundary collapse into a single entry.
 */
#include "workerapp/sessions/pending_batches.h"

#include <algorithm>
#include <utility>

#include "workerapp/sessions/active_session.h"

namespace workerapp {

void addPendingBatch(std::vector<claimedBatch>& pending, claimedBatch batch) {
  if (batch.commands.empty()) return;
  if (batch.isBoundary()) {
    const std::string& boundaryID = batch.commands.front().BoundaryID;
    auto same = std::ranges::find_if(pending, [&](const claimedBatch& queued) {
      return queued.isBoundary() && queued.commands.front().BoundaryID == boundaryID;
    });
    if (same != pending.end()) {
      *same = std::move(batch);
      return;
    }
  }
  pending.push_back(std::move(batch));
}

std::optional<workercore::Command> drainPendingBatches(activeSession& record,
                                                       std::vector<claimedBatch>& pending) {
  // A stop returns before any control item is taken.
  if (std::optional<workercore::Command> stop = record.takeStop()) return stop;
  while (std::optional<sessionControl> item = record.takeControl())
    if (item->batch) addPendingBatch(pending, std::move(*item->batch));
  return std::nullopt;
}

}  // namespace workerapp
