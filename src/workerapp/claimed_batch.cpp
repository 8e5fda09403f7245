/*
 * Helpers for batches of commands: spotting a boundary batch, building an unclaimed batch, and
 * checking when a native start shows an input as running.
 */
#include "workerapp/claimed_batch.h"

#include <utility>

#include "base/strings.h"

namespace workerapp {

bool claimedBatch::isBoundary() const {
  // Only the first command's boundary id is examined.
  return !commands.empty() && !commands.front().BoundaryID.empty();
}

claimedBatch unclaimedBatch(std::vector<workercore::Command> commands, std::uint64_t generation) {
  claimedBatch batch;
  // The size is read before the move empties the vector, leaving one default execution slot per
  // command.
  batch.executions.resize(commands.size());
  batch.commands = std::move(commands);
  batch.authGeneration = generation;
  return batch;
}

bool nativeStartProjectsRunning(const workercore::ExecutionHandle& execution,
                                const workercore::Command& command) {
  return execution.has_value() && command.Type == "input" &&
         base::TrimSpace(command.BoundaryID).empty() &&
         !base::TrimSpace(command.ExecutionClaimID).empty();
}

}  // namespace workerapp
