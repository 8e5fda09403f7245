// The turn boundaries a session's loop claimed lately. The backend offers a boundary's
// inputs on every poll until they are claimed, so copies polled before the claim keep
// arriving while the boundary is prepared, while its inputs run and just after its
// last turn ended: the boundary is the session's already, and they are dropped.
#pragma once

#include <cstddef>
#include <deque>
#include <string>

#include "workerapp/sessions/claimed_batch.h"

namespace workerapp {

// For the session loop's thread alone.
class claimedBoundaries {
 public:
  // Notes the batch's boundary once any of its inputs is claimed; forgets the oldest
  // noted beyond kRemembered.
  void note(const claimedBatch& batch);
  // True when the batch offers a boundary noted here.
  bool holds(const claimedBatch& batch) const;

 private:
  // A copy polled before a claim waits at most behind the session's control queue (32
  // items), so it arrives long before this many more boundaries were claimed.
  static constexpr std::size_t kRemembered = 64;
  std::deque<std::string> ids_;  // Oldest first.
};

}  // namespace workerapp
