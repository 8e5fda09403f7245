/*
 * Wraps descriptor system calls so that each descriptor they create is close-on-exec and owned by
 * a UniqueFd, whose Release and Reset pair carries move assignment, Close and the destructor.
 * Open, WriteAll and ReadAll retry calls interrupted by EINTR, and failures become OSError values
 * through ErrnoError or PathError. ReadAll grows a single buffer by doubling up to one byte past
 * its limit, zeroing each buffer it drops.
 */
#include "base/system/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/system/os_error.h"

namespace base {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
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
  // Releasing first leaves the object empty even when close fails, so a second Close returns null
  // at once.
  int fd = Release();
  // EINTR counts as closed, for the reason given in Reset.
  if (::close(fd) != 0 && errno != EINTR) return ErrnoError("close", errno);
  return nullptr;
}

Result<UniqueFd> Open(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    // O_CLOEXEC is added whatever flags the caller passes, and only EINTR is retried.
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
  // pipe2 marks both ends close-on-exec as it creates them, leaving no moment when a concurrent
  // fork could inherit them.
  if (::pipe2(fds, flags | O_CLOEXEC) != 0) return Fail(ErrnoError("pipe2", errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Result<UniqueFd> Duplicate(int fd, int minFd) {
  // With minFd 3, for example, the copy never lands on standard input, output or error.
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, minFd);
  if (copy < 0) return Fail(ErrnoError("dup", errno));
  return UniqueFd(copy);
}

Error SetNonBlocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return ErrnoError("fcntl", errno);
  int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  // When the bit already matches, F_SETFL is skipped, so the call costs one fcntl.
  if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) != 0) return ErrnoError("fcntl", errno);
  return nullptr;
}

Error WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoError("write", errno);
    // Without this, a write returning 0 with bytes left would loop forever.
    if (n == 0) return New("short write");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return nullptr;
}

const Error ErrReadLimit = Sentinel("read limit exceeded");

namespace {

constexpr std::size_t kFirstReadBuffer = 64 * 1024;

// explicit_bzero is used because ordinary zeroing of a buffer about to be freed may be optimised
// away.
void zeroAll(std::string& buffer) { ::explicit_bzero(buffer.data(), buffer.size()); }

}  // namespace

Result<std::string> ReadAll(int fd, std::size_t limit, std::string_view path,
                            std::size_t expectedSize) {
  // One byte past the limit tells a file of exactly `limit` bytes from a longer one.
  const std::size_t capacity = limit == SIZE_MAX ? limit : limit + 1;
  // The byte past the expected size finds the end without growing the buffer.
  const std::size_t first =
      expectedSize < capacity ? std::max(kFirstReadBuffer, expectedSize + 1) : kFirstReadBuffer;
  // For example, with a 1 MiB limit and expectedSize 100000, capacity is 1048577 and the buffer is
  // 100001 bytes, so end of file arrives before the buffer fills. An expectedSize at or past
  // capacity falls back to 64 KiB. A limit of 0 gives a one-byte buffer, so any byte at all fails.
  std::string buffer(std::min(capacity, first), '\0');
  std::size_t used = 0;
  for (;;) {
    if (used == buffer.size()) {
      // A buffer full at capacity holds limit+1 bytes, which is more than the limit.
      if (buffer.size() == capacity) {
        zeroAll(buffer);
        return Fail(ErrReadLimit);
      }
      // The size doubles from 64 KiB upward, and the last step is clipped to capacity.
      std::string larger(std::min(capacity, buffer.size() * 2), '\0');
      std::memcpy(larger.data(), buffer.data(), used);
      zeroAll(buffer);
      buffer.swap(larger);
    }
    ssize_t n = ::read(fd, buffer.data() + used, buffer.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      zeroAll(buffer);
      return Fail(PathError("read", path, err));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  buffer.resize(used);  // Shrinking keeps the one allocation.
  return buffer;
}

}  // namespace base
