#include "velmorrow/internal/nativeproc/orphan_reaper.h"

#include <csignal>

namespace velmorrow::internal::nativeproc {

orphanReaper::orphanReaper(pid_t pid)
    : child_(pid), thread_([this] {
        // The status is of no interest: the start already failed.
        (void)child_.Reap();
        reaped_.Fire();
      }) {}

orphanReaper::~orphanReaper() {
  child_.SignalUnlessReaped(SIGKILL);
  thread_.join();
}

}  // namespace velmorrow::internal::nativeproc
