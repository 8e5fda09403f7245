// Publishing each new agent process group before its agent runs, so that whoever
// looks after the worker's processes can find the group even when the worker dies
// the moment after starting it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>

#include "base/result.h"

namespace velmorrow::internal::nativeproc {

// Records the new group led by `leader` (its pid, also the group's id), blocking
// until the record is kept; a failure refuses the group.
using GroupRecorder = std::function<base::Error(pid_t leader)>;

// While it lives, every Start hands its new group to the recorder once the group is
// confirmed and before the leader may run the program; a refused group is killed
// before it ran anything and its start fails. One recorder at a time: a later
// registration replaces an earlier one. Safe from any thread; the recorder may
// still be running, on a starting thread, while the registration is destroyed, so
// it must own what it uses.
class ScopedGroupRecorder {
 public:
  explicit ScopedGroupRecorder(GroupRecorder recorder);
  ScopedGroupRecorder(const ScopedGroupRecorder&) = delete;
  ScopedGroupRecorder& operator=(const ScopedGroupRecorder&) = delete;
  ~ScopedGroupRecorder();

 private:
  const std::shared_ptr<const GroupRecorder> recorder_;
};

// Hands the group to the registered recorder; null when none is registered.
base::Error recordGroup(pid_t leader);

}  // namespace velmorrow::internal::nativeproc
