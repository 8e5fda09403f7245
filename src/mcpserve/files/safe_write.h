// Writing and reading one file of `mcp-serve` without following symbolic links: the write
// replaces the file atomically through a temporary file beside it, the read opens only a
// regular file. Both act relative to the folder their path check walked to, so a folder
// swapped for a link after the check is not followed. Safe from any thread; concurrent
// writers of one file each use their own temporary file and the last rename wins.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/system/fd.h"
#include "mcpserve/files/safe_paths.h"

namespace mcpserve {

// Writes `bytes` to `path` with `mode`: checked as validateSafeWriteTarget does (missing
// parents made 0700), told to the change witness listening on this thread (change_witness.h),
// written to an exclusively created ".quorbel-safe-write-<number>" in
// the same folder, flushed to disk, checked again and renamed onto the target; the folder
// is not flushed. Fails with the check's failure (again after the write, so a link or
// special file put there meanwhile is refused), "short write", or the system call's. On
// failure the target is untouched and the temporary file is gone; folders the check made
// stay.
base::Error safeWriteFile(std::string_view path, std::string_view bytes, mode_t mode);

// Writes a file's content into the open temporary file `fd`; a failure it returns is the
// write's.
using FileContent = std::function<base::Error(int fd)>;

// safeWriteFile of content that `content` writes, for content too large to hold in memory.
// Refused while a change witness listens on this thread.
base::Error safeWriteFileFrom(std::string_view path, const FileContent& content, mode_t mode);

// safeWriteFile of bytes that arrive in pieces, for content too large to hold in memory
// whose source cannot be read from inside a FileContent. Begin checks the target and
// creates the temporary file; Write appends to it; Commit flushes, checks again and
// renames, as safeWriteFile does, and fails as it does. Destroyed without a successful
// Commit, it removes the temporary file and leaves the target untouched. One thread at a
// time. Begin is refused while a change witness listens on this thread.
class PendingSafeWrite {
 public:
  static base::Result<PendingSafeWrite> Begin(std::string_view path, mode_t mode);
  PendingSafeWrite(PendingSafeWrite&&) noexcept;
  PendingSafeWrite(const PendingSafeWrite&) = delete;
  PendingSafeWrite& operator=(const PendingSafeWrite&) = delete;
  PendingSafeWrite& operator=(PendingSafeWrite&&) = delete;
  ~PendingSafeWrite();

  base::Error Write(std::string_view bytes);
  base::Error Commit();  // At most once.

 private:
  struct State;
  explicit PendingSafeWrite(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Whether `name` is that of the temporary file a write makes beside its target, which a
// process killed mid-write leaves behind.
bool isSafeWriteTemporaryName(std::string_view name);

// safeWriteFile of the entry `name` (one element) in a folder already held open, for callers that
// walk a tree relative to its folders: nothing is walked, and the path is only named in failures.
base::Error safeWriteFileIn(const SafeFolder& folder, const std::string& name,
                            std::string_view bytes, mode_t mode);

// The bytes of the file at `path`, checked as validateSafeReadTarget does; nullopt when it
// or a folder on its way is missing. Fails with the check's failure ("read source is not a
// regular file: <path>" also when one was put there after the check), "read limit
// exceeded" beyond `limit` bytes, or the read's failure.
base::Result<std::optional<std::string>> readSafeFile(std::string_view path, std::size_t limit);

// The file at `path` opened for reading, checked as readSafeFile does, for content too large
// to hold in memory; nullopt when it or a folder on its way is missing. Fails as
// readSafeFile does, short of the limit.
base::Result<std::optional<base::UniqueFd>> openSafeFile(std::string_view path);

// readSafeFile of the entry `name` (one element) in a folder already held open; a link there is
// refused, anything but a regular file too.
base::Result<std::optional<std::string>> readSafeFileIn(const SafeFolder& folder,
                                                        const std::string& name, std::size_t limit);

}  // namespace mcpserve
