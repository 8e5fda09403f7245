// Cross-process advisory locks with flock(2): whole-file, held per open file
// description, released when the last descriptor of that description closes.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/result.h"
#include "base/system/fd.h"

namespace base {

// The lock is held through another open file description (another process, or
// another open of the same file here). Text: "file is locked by another holder".
extern const Error ErrLockHeld;

// Takes an exclusive lock on fd's file without waiting. Null when taken (or already
// held through this description); ErrLockHeld when someone else holds it; otherwise
// an OSError ("flock: ...").
Error TryLockExclusive(int fd);
// Releases a lock taken through fd.
Error UnlockFile(int fd);

// Owns a descriptor and the exclusive lock taken through it. Move-only.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept;
  ~FileLock() { (void)Close(); }

  // Locks the file behind fd without waiting. On any failure fd is closed, so a
  // refused caller keeps nothing open.
  static Result<FileLock> TryAcquire(UniqueFd fd);
  // Opens path for reading and writing (creating it with mode, refusing a symbolic
  // link), then as TryAcquire.
  static Result<FileLock> TryAcquirePath(const std::string& path, mode_t mode = 0600);

  bool Held() const { return fd_.Valid(); }
  // The locked descriptor, for writing a holder record; -1 when not held.
  int Fd() const { return fd_.Get(); }
  // Unlocks and closes; returns the result of closing. Does nothing when not held.
  Error Close();

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace base
