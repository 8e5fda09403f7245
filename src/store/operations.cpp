/*
 * Builds the platform slots and keeps one process-wide copy in a function-local static, created on
 * the first call to Ops().
 */
#include "store/operations.h"

#include <unistd.h>

#include <cerrno>

#include "base/system/os_error.h"
#include "fw/atomicio/posix_file.h"
#include "store/write_private.h"

namespace store {

Operations DefaultOperations() {
  return Operations{
      .SyncFile = atomicio::FullSync,
      .EffectiveUID = [] { return ::geteuid(); },
      .SyncDescriptor = [](int fd) -> base::Error {
        int rc;
        // An fsync interrupted by a signal is retried. Any other failure is returned with its
        // errno.
        do {
          rc = ::fsync(fd);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) return base::ErrnoError("fsync", errno);
        return nullptr;
      },
      .SyncDirectory = syncDirectory,
  };
}

Operations& Ops() {
  static Operations operations = DefaultOperations();
  return operations;
}

}  // namespace store
