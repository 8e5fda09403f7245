/*
 * Holds at most one process-wide recorder behind a mutex. The scoped registration installs its own
 * shared copy, and recordGroup takes a reference out under the lock before calling it.
 */
#include "velmorrow/internal/nativeproc/group_recorder.h"

#include <memory>
#include <mutex>

namespace velmorrow::internal::nativeproc {
namespace {

std::mutex recorderMu;
std::shared_ptr<const GroupRecorder> installed;  // Guarded by recorderMu.

}  // namespace

ScopedGroupRecorder::ScopedGroupRecorder(GroupRecorder recorder)
    : recorder_(std::make_shared<const GroupRecorder>(std::move(recorder))) {
  std::lock_guard lock(recorderMu);
  installed = recorder_;
}

ScopedGroupRecorder::~ScopedGroupRecorder() {
  std::lock_guard lock(recorderMu);
  // Clears only its own recorder, so destroying an earlier, replaced registration leaves the later
  // one installed.
  if (installed == recorder_) installed.reset();
}

base::Error recordGroup(pid_t leader) {
  std::shared_ptr<const GroupRecorder> recorder;
  {
    std::lock_guard lock(recorderMu);
    // The copied shared pointer keeps the recorder alive through the call even if its registration
    // is destroyed meanwhile.
    recorder = installed;
  }
  // Called outside the lock: the recorder writes a file.
  return recorder ? (*recorder)(leader) : nullptr;
}

}  // namespace velmorrow::internal::nativeproc
