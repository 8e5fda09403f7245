// Atomic replacement of an owner-private file, re-checking its destination before
// and after writing.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace store {

// Replaces path with data as a private file (mode 0600, one link). Refuses, before
// writing anything, a symbolic link among the folders above path, a destination that
// is a symbolic link, not a regular file or multiply linked; the destination is
// checked again just before the rename. The temporary file (".<base>.<pid>.tmp", or
// a random name when that is taken) is removed on every failure before the rename.
base::Error writeAtomicPrivate(const std::string& path, std::string_view data);

// Writes every byte of data to fd ("short write" when a write makes no progress),
// then flushes the file through the file-flush slot. name is for failure texts.
base::Error writeAndSync(int fd, const std::string& name, std::string_view data);

// Opens the folder (read-only, as a folder, not through a final symbolic link) and
// flushes it through the descriptor-flush slot; a tolerated flush failure
// (atomicio::IsTolerableFlushError) counts as success, an open failure does not.
base::Error syncDirectory(const std::string& folder);

}  // namespace store
