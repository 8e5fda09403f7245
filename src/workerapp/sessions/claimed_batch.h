// A group of polled commands worked on together: the commands, their execution
// handles (absent until claimed), the receipts of inputs handed to the agent, and the
// account-authentication generation in which they were polled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "workercore/command.h"
#include "workercore/execution.h"
#include "workercore/native_receipt.h"

namespace workerapp {

struct claimedBatch {
  std::vector<workercore::Command> commands;
  // One per command, same order; absent until claimed.
  std::vector<workercore::ExecutionHandle> executions;
  // One slot per command once delivery begins; empty before.
  std::vector<workercore::NativeReceipt> receipts;
  // The boundary input being worked on; plain batches ignore it.
  std::size_t activeIndex = 0;
  std::uint64_t authGeneration = 0;

  // True when the first command carries a boundary id.
  bool isBoundary() const;
  // The first execution whose turn has not ended: a boundary batch's earlier inputs
  // were settled when their own turns ended, a plain batch's inputs share one turn.
  std::size_t firstUnsettled() const;
  bool operator==(const claimedBatch&) const = default;
};

// A batch of the commands with one absent handle each, activeIndex 0.
claimedBatch unclaimedBatch(std::vector<workercore::Command> commands, std::uint64_t generation);

// Appends the commands, executions and receipts of `from` to `into`, keeping one
// receipt slot per command in both (an empty slot for an input not yet delivered).
void appendBatch(claimedBatch& into, claimedBatch from);

// Moves the inputs of a plain batch that a turn took out of `batch` into the batch
// returned, in order: those whose receipt id is among `receiptIDs`, and those whose
// receipt is unknown (empty), which no later turn could name. What stays in `batch`
// waits for a turn of its own.
claimedBatch takeAnswered(claimedBatch& batch, const std::vector<std::string>& receiptIDs);

// True for a plain input claimed at poll time (present execution, type "input", no
// boundary id, a claim id): NativeStarted itself makes the backend show it running,
// so no separate "running" report is needed.
bool nativeStartProjectsRunning(const workercore::ExecutionHandle& execution,
                                const workercore::Command& command);

}  // namespace workerapp
