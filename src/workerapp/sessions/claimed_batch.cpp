/*
 * Helpers that keep a batch's commands, executions and receipts parallel by index: boundary
 * detection, merging, splitting off the inputs a turn answered, building an unclaimed batch, and
 * the running-projection test. Receipts are padded to one slot per command before anything is
 * moved.
 */
#include "workerapp/sessions/claimed_batch.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "base/text/strings.h"

namespace workerapp {

bool claimedBatch::isBoundary() const {
  return !commands.empty() && !commands.front().BoundaryID.empty();
}

// For a plain batch this is always 0, whatever activeIndex holds.
std::size_t claimedBatch::firstUnsettled() const { return isBoundary() ? activeIndex : 0; }

void appendBatch(claimedBatch& into, claimedBatch from) {
  // Padding both sides keeps each moved receipt at its command's index; e.g. `into` with 2
  // commands and no receipts gets 2 empty slots first.
  into.receipts.resize(into.commands.size());
  from.receipts.resize(from.commands.size());
  std::ranges::move(from.commands, std::back_inserter(into.commands));
  std::ranges::move(from.executions, std::back_inserter(into.executions));
  std::ranges::move(from.receipts, std::back_inserter(into.receipts));
}

claimedBatch takeAnswered(claimedBatch& batch, const std::vector<std::string>& receiptIDs) {
  batch.receipts.resize(batch.commands.size());
  claimedBatch answered;
  answered.authGeneration = batch.authGeneration;
  claimedBatch waiting = answered;
  for (std::size_t i = 0; i < batch.commands.size(); ++i) {
    const std::string& id = batch.receipts[i].ID;
    // An empty receipt id counts as answered, since no later turn could name it.
    const bool taken = id.empty() || std::ranges::find(receiptIDs, id) != receiptIDs.end();
    claimedBatch& into = taken ? answered : waiting;
    into.commands.push_back(std::move(batch.commands[i]));
    into.executions.push_back(std::move(batch.executions[i]));
    into.receipts.push_back(std::move(batch.receipts[i]));
  }
  // `waiting` copies only authGeneration, so the remaining batch restarts at activeIndex 0.
  batch = std::move(waiting);
  return answered;
}

claimedBatch unclaimedBatch(std::vector<workercore::Command> commands, std::uint64_t generation) {
  claimedBatch batch;
  // Sized before `commands` is moved from, while its size is still readable.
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
