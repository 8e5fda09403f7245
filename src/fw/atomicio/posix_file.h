// The platform calls behind atomic and private writes: exclusive creation of a
// temporary file, writing every byte, the full flush, and the flush failures that
// file systems without folder flushes report and that we therefore tolerate.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/result.h"
#include "base/system/fd.h"

namespace atomicio {

// A newly created file and the name it was created under.
struct CreatedFile {
  base::UniqueFd Fd{};
  std::string Name{};
};

// Creates a new file in dir named pattern + a random decimal number, opened for
// reading and writing with exclusive creation (never through an existing name or
// link), close-on-exec, with mode as filtered by the creation mask. A taken name is
// retried with another number a bounded number of times.
base::Result<CreatedFile> CreateExclusive(const std::string& dir, std::string_view pattern,
                                          mode_t mode);

// Writes all of data to fd; name is used in failure texts ("write name: ...").
// A write that makes no progress without reporting a failure gives "short write".
base::Error WriteAll(int fd, const std::string& name, std::string_view data);

// Closes fd now, naming the file in the failure ("close name: ..."). Afterwards fd
// holds nothing, whatever the outcome.
base::Error CloseFile(base::UniqueFd& fd, const std::string& name);

// The platform's full flush of a file or folder to stable storage: F_FULLFSYNC
// where the platform has it, plain fsync where it has not or the file system
// refuses it. Failures read "sync name: ...".
base::Error FullSync(int fd, const std::string& name);

// True for the folder-flush failures that count as success: EINVAL, ENOTSUP,
// EOPNOTSUPP and EPERM (file systems that cannot flush a folder say so this way).
bool IsTolerableFlushError(const base::Error& err);

}  // namespace atomicio
