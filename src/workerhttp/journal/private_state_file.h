// Reading the state files the worker keeps owner-private (the journal, the polling
// identity and credential): one rule for what counts as private, one careful open.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "base/result.h"

namespace workerhttp {

// The content of the file at path, or nullopt when nothing is there. The file must be
// a regular file without group or other permission bits: its entry is looked at
// without following a link, opened without following one and without blocking (a
// FIFO swapped in cannot hang the open), and the opened file is looked at again;
// either look finding anything else fails with `notPrivate`. Other failures are the
// PathErrors of lstat (a failure to look at the path at all), open and fstat, and
// base::ReadAll's (ErrReadLimit past `limit`). Blocks on file I/O.
base::Result<std::optional<std::string>> readPrivateStateFile(const std::string& path,
                                                              std::size_t limit,
                                                              const base::Error& notPrivate);

}  // namespace workerhttp
