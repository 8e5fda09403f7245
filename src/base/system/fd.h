// Owned file descriptors, and the only ways this code base opens them: every one
// close-on-exec, so no child ever inherits a lock, socket or pipe by accident.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

// Owns one descriptor and closes it when destroyed. Move-only. -1 means none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  explicit operator bool() const { return Valid(); }
  // Gives up ownership without closing; the caller owns the result.
  [[nodiscard]] int Release();
  // Closes the current descriptor (if any) and takes ownership of fd.
  void Reset(int fd = -1);
  // Closes the descriptor now and reports the result of close(2) ("close: ...").
  // Afterwards the object holds none. Closing an empty object does nothing.
  Error Close();

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC always added. Failures are PathErrors ("open path: ...").
Result<UniqueFd> Open(const std::string& path, int flags, mode_t mode = 0);
// As Open, also refusing a symbolic link in the last component (O_NOFOLLOW), for
// state files.
Result<UniqueFd> OpenNoFollow(const std::string& path, int flags, mode_t mode = 0);

// Both ends of a pipe, close-on-exec; flags may add O_NONBLOCK or O_DIRECT.
struct Pipe {
  UniqueFd Read;
  UniqueFd Write;
};
Result<Pipe> MakePipe(int flags = 0);

// A close-on-exec copy of fd at the lowest number >= minFd.
Result<UniqueFd> Duplicate(int fd, int minFd = 0);
// Sets or clears O_NONBLOCK.
Error SetNonBlocking(int fd, bool on = true);

// Writes every byte of bytes to fd, retrying interrupted and short writes; blocks
// while fd does. Failures read "write: ..." (an OSError keeping the errno); a write
// that makes no progress without reporting a failure gives "short write". Meant for
// blocking descriptors: on a non-blocking one EAGAIN is a failure like any other.
Error WriteAll(int fd, std::string_view bytes);

// Fails ReadAll when the input holds more than its limit.
extern const Error ErrReadLimit;

// Reads fd to its end, retrying interrupted reads; blocks while fd does. Fails with
// ErrReadLimit once more than `limit` bytes arrive (reading stops there), or with the
// read's PathError ("read path: ...", path only names the file in that text). Every
// buffer it outgrows or gives up is zeroed, so a file holding a key leaves no stray
// copy behind. `expectedSize`, when known (a regular file's size), sizes the first
// buffer, so that a file read whole takes its own size once, not a buffer doubled past it.
Result<std::string> ReadAll(int fd, std::size_t limit, std::string_view path = "",
                            std::size_t expectedSize = 0);

}  // namespace base
