/*
 * Waits on and reaps one child process by its id, with a mutex guarding the reaped flag so a
 * signal never races the final reap. WaitExited and Exited peek with WNOWAIT and leave the zombie
 * in place. Reap first blocks in WaitExited without the lock, then takes the lock for a waitpid
 * that no longer blocks.
 */
#include "velmorrow/internal/nativeproc/child.h"

#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "base/sprintf.h"

namespace velmorrow::internal::nativeproc {

void Child::WaitExited() const {
  {
    std::lock_guard lock(mu_);
    if (reaped_) return;
  }
  siginfo_t info{};
  // WNOWAIT keeps the zombie, so the id stays ours until Reap.
  while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
    // Any failure other than an interrupt ends the wait early; Reap's own waitpid then reports it.
    if (errno != EINTR) return;
  }
}

bool Child::Exited() const {
  {
    std::lock_guard lock(mu_);
    if (reaped_) return true;
  }
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | WNOHANG) != 0) {
    // ECHILD means there is no such child left to wait for, so it counts as exited.
    return errno == ECHILD;
  }
  // Under WNOHANG a child that has not exited leaves the zeroed si_pid at 0, so a matching pid
  // means it has exited.
  return info.si_pid == pid_;
}

base::Result<int> Child::Reap() {
  WaitExited();
  std::lock_guard lock(mu_);
  if (reaped_) return base::Fail(base::New("child already reaped"));
  int status = 0;
  pid_t got = 0;
  do {
    got = waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  // The child is marked reaped even when waitpid fails, so a second Reap is refused and no later
  // signal is sent to the id.
  reaped_ = true;
  if (got < 0) return base::Fail(base::Errorf("wait: %s", std::strerror(errno)));
  return status;
}

bool Child::SignalUnlessReaped(int sig) {
  std::lock_guard lock(mu_);
  if (reaped_) return false;
  return kill(pid_, sig) == 0;
}

}  // namespace velmorrow::internal::nativeproc
