#include "base/system/flock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "base/system/os_error.h"

namespace base {

const Error ErrLockHeld = Sentinel("file is locked by another holder");

Error TryLockExclusive(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return nullptr;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return ErrLockHeld;
    return ErrnoError("flock", errno);
  }
}

Error UnlockFile(int fd) {
  if (::flock(fd, LOCK_UN) != 0) return ErrnoError("flock", errno);
  return nullptr;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this == &other) return *this;
  (void)Close();  // Dropping a held lock by assignment: nothing to report to.
  fd_ = std::move(other.fd_);
  return *this;
}

Result<FileLock> FileLock::TryAcquire(UniqueFd fd) {
  TRY(TryLockExclusive(fd.Get()));
  return FileLock(std::move(fd));
}

Result<FileLock> FileLock::TryAcquirePath(const std::string& path, mode_t mode) {
  UniqueFd fd = TRY(OpenNoFollow(path, O_RDWR | O_CREAT, mode));
  return TryAcquire(std::move(fd));
}

Error FileLock::Close() {
  if (!fd_) return nullptr;
  // Closing releases the lock too; unlocking first keeps it from lingering in a
  // description that a forked child might still share.
  Error unlockErr = UnlockFile(fd_.Get());
  Error closeErr = fd_.Close();
  return closeErr ? closeErr : unlockErr;
}

}  // namespace base
