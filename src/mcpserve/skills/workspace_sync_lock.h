// The cross-process lock that admits one workspace synchronisation per runtime folder at
// a time: an exclusive flock on R/.workspace-sync.lock, whose content names the holder
// while it is held.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/concurrency/context.h"
#include "base/result.h"
#include "base/system/fd.h"

namespace base {
class Clock;
}

namespace mcpserve {

class RuntimeLayout;

inline constexpr std::chrono::seconds kWorkspaceSyncLockTimeout{180};
inline constexpr std::chrono::milliseconds kWorkspaceSyncLockPollInterval{25};

// R/.workspace-sync.lock.
std::string workspaceSyncLockPath(const RuntimeLayout& layout);

// "PID <n>" from the first line of a lock file's content that is "pid=" and a decimal
// number (blanks around the number allowed); "PID unavailable" without one.
std::string workspaceSyncLockHolder(std::string_view content);

// A held lock. Releasing it (destruction) empties the file, flushes it, unlocks and
// closes; the file stays. Move-only.
class WorkspaceSyncLock {
 public:
  // Opens the lock file (its missing folders made 0700, made 0600 when missing, a link
  // refused) and tries the lock every 25 ms until it is taken, 180 s have passed on
  // `clock`, or ctx ends; once taken, writes "pid=<this process>" and a line feed and
  // flushes it. Fails with the path check's or open's failure, "workspace sync lock timed
  // out after 3m0s: <path> (holder PID <n>)", ctx's failure, or the record's write
  // failure (the lock then given up). Blocks on the clock.
  static base::Result<WorkspaceSyncLock> Acquire(const base::Context& ctx, base::Clock& clock,
                                                 std::string_view path);

  WorkspaceSyncLock(WorkspaceSyncLock&&) noexcept = default;
  WorkspaceSyncLock& operator=(WorkspaceSyncLock&&) = delete;
  WorkspaceSyncLock(const WorkspaceSyncLock&) = delete;
  WorkspaceSyncLock& operator=(const WorkspaceSyncLock&) = delete;
  ~WorkspaceSyncLock();

 private:
  explicit WorkspaceSyncLock(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::UniqueFd fd_;  // Locked while valid.
};

}  // namespace mcpserve
