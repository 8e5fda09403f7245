/*
 * Takes the owner lock in three steps, each failure returning before the next: open or create the
 * lock file without following a link, force it to 0600, then try the lock.
 */
#include "workerhttp/journal/journal_lock.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/sprintf.h"
#include "base/system/fd.h"
#include "base/system/os_error.h"
#include "workerhttp/journal/journal_errors.h"

namespace workerhttp {

base::Result<journalFileLock> acquireJournalLock(const std::string& lockPath) {
  base::Result<base::UniqueFd> fd = base::OpenNoFollow(lockPath, O_RDWR | O_CREAT, 0600);
  if (!fd) return base::Fail(base::Errorf("open Worker journal lock: %w", fd.error()));
  // An existing file keeps its old bits under O_CREAT, so the mode is set on the opened
  // descriptor.
  if (::fchmod(fd->Get(), 0600) != 0) {
    return base::Fail(
        base::Errorf("secure Worker journal lock: %w", base::PathError("chmod", lockPath, errno)));
  }
  // TryAcquire closes the file on every failure, so a refused owner keeps nothing.
  base::Result<base::FileLock> lock = base::FileLock::TryAcquire(std::move(*fd));
  if (!lock) return base::Fail(ErrJournalOwned);
  return journalFileLock(std::move(*lock));
}

}  // namespace workerhttp
