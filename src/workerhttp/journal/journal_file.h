// The journal file on disk: reading it only when it is owner-private, and replacing
// it whole so that a crash leaves the old file or the new one, never a mixture.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace workerhttp {

// The file's bytes, or nullopt when nothing is at path. Refuses (ErrJournalNotPrivate)
// anything but a regular file, a symbolic link included, and a file with any
// permission bit for group or others; the check is made again on the opened file.
// Other failures: "inspect Worker journal: %w", "read Worker journal: %w". Blocks on
// file I/O.
base::Result<std::optional<std::string>> readJournalFile(const std::string& path);

// Replaces path with the pieces' bytes, in order: the folder (and missing parents) created with
// mode 0700 and set to 0700, a temporary file beside it (temporaryPrefix) set to 0600, written,
// flushed to stable storage, closed, renamed over path, then the folder flushed. Failures: "create
// Worker journal directory: %w", "secure Worker journal directory: %w", "stage Worker journal: %w",
// "persist Worker journal: %w". The temporary file never outlives the call; until the rename the
// old file is intact.
base::Error writeJournalFile(const std::string& path, const std::vector<std::string>& pieces);

// The SHA-256 of the file's exact bytes in lower-case hexadecimal, read a block at a
// time, without the ownership checks (a symbolic link is still refused). Failures as
// the system reported them, a missing file included, and base::ErrReadLimit for a
// file larger than any journal the load accepts.
base::Result<std::string> exactFileSHA256(const std::string& path);

// Opens the folder read-only, flushes its entries to stable storage and closes it;
// failures are returned as the system reported them.
base::Error syncDirectory(const std::string& dir);

}  // namespace workerhttp
