#include "mcpserve/skills/workspace_sync_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>

#include "base/concurrency/clock.h"
#include "base/sprintf.h"
#include "base/system/flock.h"
#include "base/system/os_error.h"
#include "base/system/path.h"
#include "base/text/duration.h"
#include "base/text/strings.h"
#include "mcpserve/files/safe_paths.h"
#include "mcpserve/runtime/runtime_layout.h"

namespace mcpserve {
namespace {

constexpr std::size_t kHolderReadLimit = 4096;

// Empties the file so the record names nobody; what comes after a failed step has no
// one to report to, so each step is tried on its own.
void clearHolder(int fd) {
  if (::lseek(fd, 0, SEEK_SET) == 0 && ::ftruncate(fd, 0) == 0) ::fsync(fd);
}

base::Error writeHolder(int fd, const std::string& path) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return base::PathError("seek", path, errno);
  if (::ftruncate(fd, 0) != 0) return base::PathError("truncate", path, errno);
  TRY(base::WriteAll(fd, base::Sprintf("pid=%d\n", ::getpid())));
  if (::fsync(fd) != 0) return base::PathError("sync", path, errno);
  return nullptr;
}

std::string holderOf(int fd) {
  std::array<char, kHolderReadLimit> buffer{};
  ssize_t length = ::pread(fd, buffer.data(), buffer.size(), 0);
  if (length <= 0) return workspaceSyncLockHolder("");
  return workspaceSyncLockHolder(std::string_view(buffer.data(), static_cast<std::size_t>(length)));
}

}  // namespace

std::string workspaceSyncLockPath(const RuntimeLayout& layout) {
  return base::JoinPath({layout.runtimeRoot(), ".workspace-sync.lock"});
}

std::string workspaceSyncLockHolder(std::string_view content) {
  while (!content.empty()) {
    std::size_t newline = content.find('\n');
    std::string_view line = content.substr(0, newline);
    content = newline == std::string_view::npos ? std::string_view() : content.substr(newline + 1);
    if (!line.starts_with("pid=")) continue;
    std::string_view number = base::TrimSpace(line.substr(4));
    std::uint64_t pid = 0;
    auto [end, err] = std::from_chars(number.data(), number.data() + number.size(), pid);
    if (!number.empty() && err == std::errc() && end == number.data() + number.size())
      return base::Sprintf("PID %d", pid);
  }
  return "PID unavailable";
}

base::Result<WorkspaceSyncLock> WorkspaceSyncLock::Acquire(const base::Context& ctx,
                                                           base::Clock& clock,
                                                           std::string_view path) {
  std::string file(path);
  TRY(validateSafeMutationTarget(file));
  base::UniqueFd fd = TRY(base::OpenNoFollow(file, O_RDWR | O_CREAT, 0600));
  base::Clock::SteadyTime deadline = clock.SteadyNow() + kWorkspaceSyncLockTimeout;
  while (true) {
    base::Error held = base::TryLockExclusive(fd.Get());
    if (!held) break;
    if (!base::Is(held, base::ErrLockHeld)) return base::Fail(held);
    base::Clock::SteadyTime now = clock.SteadyNow();
    if (now >= deadline)
      return base::Fail(base::Errorf("workspace sync lock timed out after %s: %s (holder %s)",
                                     base::FormatDuration(kWorkspaceSyncLockTimeout), file,
                                     holderOf(fd.Get())));
    // The call's own end also ends the wait, so a call past its deadline does not hold
    // its request slot for the rest of the lock's time-out.
    TRY(clock.SleepUntil(ctx, std::min(now + kWorkspaceSyncLockPollInterval, deadline)));
  }
  if (base::Error err = writeHolder(fd.Get(), file)) {
    // The record could not be written: the lock is given up, and that failure reported.
    (void)base::UnlockFile(fd.Get());
    return base::Fail(err);
  }
  return WorkspaceSyncLock(std::move(fd));
}

WorkspaceSyncLock::~WorkspaceSyncLock() {
  if (!fd_) return;
  clearHolder(fd_.Get());
  // Closing the descriptor releases the lock too; unlocking first makes it explicit.
  (void)base::UnlockFile(fd_.Get());
}

}  // namespace mcpserve
