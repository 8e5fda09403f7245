#include "workerapp/sessions/untaken_inputs.h"

#include <utility>

#include "workercore/result.h"

namespace workerapp {
namespace {

// Leaves in `batch` what the turn took and returns the rest, if any.
std::optional<claimedBatch> splitOff(std::optional<claimedBatch>& batch,
                                     const std::vector<std::string>& answered) {
  if (!batch) return std::nullopt;
  claimedBatch taken = takeAnswered(*batch, answered);
  claimedBatch untaken = std::exchange(*batch, std::move(taken));
  if (batch->commands.empty()) batch.reset();
  if (untaken.commands.empty()) return std::nullopt;
  return untaken;
}

}  // namespace

untakenInputs setAsideUntaken(sessionLoopState& state, const workercore::Result& result) {
  if (!result.AnsweredReceipts) return {};
  untakenInputs untaken;
  // A boundary batch delivers one input a turn and settles it at that turn's end.
  if (state.current && !state.current->isBoundary())
    untaken.current = splitOff(state.current, *result.AnsweredReceipts);
  untaken.joined = splitOff(state.joined, *result.AnsweredReceipts);
  return untaken;
}

bool restoreUntaken(sessionLoopState& state, untakenInputs untaken) {
  if (untaken.current) state.current = std::move(untaken.current);
  if (untaken.joined) {
    if (state.current)
      state.joined = std::move(untaken.joined);
    else
      state.current = std::move(untaken.joined);
  }
  return state.current.has_value();
}

}  // namespace workerapp
