/*
 * Thin wrappers over POSIX descriptor calls that report failures as Error values. Every descriptor
 * opened or duplicated here gets close-on-exec. UniqueFd owns one descriptor, with -1 meaning
 * none.
 */
#include "base/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/os_error.h"

namespace base {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // The self-move check keeps Reset from closing the descriptor it is about to take back.
  if (this != &other) Reset(other.Release());
  return *this;
}

int UniqueFd::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::Reset(int fd) {
  // The result of close is dropped here on purpose: the descriptor is gone either
  // way (Linux never leaves it open after EINTR), and callers that care use Close().
  if (fd_ >= 0) (void)::close(fd_);
  fd_ = fd;
}

Error UniqueFd::Close() {
  if (fd_ < 0) return nullptr;
  int fd = Release();
  // Released first, so the handle is empty whatever close reports; EINTR counts as success.
  if (::close(fd) != 0 && errno != EINTR) return ErrnoError("close", errno);
  return nullptr;
}

Result<UniqueFd> Open(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(PathError("open", path, errno));
  return UniqueFd(fd);
}

Result<UniqueFd> OpenNoFollow(const std::string& path, int flags, mode_t mode) {
  return Open(path, flags | O_NOFOLLOW, mode);
}

Result<Pipe> MakePipe(int flags) {
  int fds[2];
  if (::pipe2(fds, flags | O_CLOEXEC) != 0) return Fail(ErrnoError("pipe2", errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Result<UniqueFd> Duplicate(int fd, int minFd) {
  // F_DUPFD_CLOEXEC returns the lowest free descriptor at or above minFd, with close-on-exec
  // already set.
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, minFd);
  if (copy < 0) return Fail(ErrnoError("dup", errno));
  return UniqueFd(copy);
}

Error SetNonBlocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return ErrnoError("fcntl", errno);
  int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  // F_SETFL is skipped when the flag already has the wanted value.
  if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) != 0) return ErrnoError("fcntl", errno);
  return nullptr;
}

Error WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoError("write", errno);
    // A zero-byte write with bytes left is reported rather than retried, since retrying could loop
    // without progress.
    if (n == 0) return New("short write");
    // A partial write advances the view: 10 bytes with n = 4 leaves 6 for the next round.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return nullptr;
}

}  // namespace base
