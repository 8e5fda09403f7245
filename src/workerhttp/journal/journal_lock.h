// The journal's owner lock: an exclusive flock on "<journal>.lock", held for the
// backend client's whole life so two processes never own one journal.
#pragma once

#include <string>

#include "base/result.h"
#include "base/system/flock.h"

namespace workerhttp {

// Holds the lock file open and locked. Move-only; the destructor releases it. The
// descriptor is close-on-exec, so no agent or other child ever inherits the lock.
class journalFileLock {
 public:
  journalFileLock() = default;
  journalFileLock(journalFileLock&&) noexcept = default;
  journalFileLock& operator=(journalFileLock&&) noexcept = default;

  bool Held() const { return lock_.Held(); }
  // Unlocks and closes the file, returning the result of closing. Does nothing on a
  // handle already released. Safe to call twice, not from two threads at once.
  base::Error Close() { return lock_.Close(); }

 private:
  friend base::Result<journalFileLock> acquireJournalLock(const std::string& lockPath);
  explicit journalFileLock(base::FileLock lock) : lock_(std::move(lock)) {}
  base::FileLock lock_;
};

// Opens or creates lockPath (mode 0600, never through a symbolic link) and takes an
// exclusive, non-blocking lock on it. Failures: "open Worker journal lock: %w",
// "secure Worker journal lock: %w", and ErrJournalOwned when the lock is held
// elsewhere (another process, or another open in this one) or cannot be taken at
// all. The file is never deleted.
base::Result<journalFileLock> acquireJournalLock(const std::string& lockPath);

}  // namespace workerhttp
