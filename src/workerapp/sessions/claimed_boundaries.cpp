/*
 * Keeps the boundary ids of claimed batches, oldest first and capped at kRemembered, so holds can
 * drop later copies of the same boundary.
 */
#include "workerapp/sessions/claimed_boundaries.h"

#include <algorithm>

namespace workerapp {

void claimedBoundaries::note(const claimedBatch& batch) {
  if (!batch.isBoundary() || holds(batch)) return;
  // A batch with no claimed execution is not noted.
  if (std::ranges::none_of(batch.executions,
                           [](const auto& execution) { return execution.has_value(); }))
    return;
  ids_.push_back(batch.commands.front().BoundaryID);
  if (ids_.size() > kRemembered) ids_.pop_front();
}

bool claimedBoundaries::holds(const claimedBatch& batch) const {
  return batch.isBoundary() &&
         std::ranges::find(ids_, batch.commands.front().BoundaryID) != ids_.end();
}

}  // namespace workerapp
