// Reading a descriptor to its end without holding more than a limit in memory.
#pragma once

#include <cstddef>
#include <string>

#include "base/result.h"

namespace mcpserve {

// The failure of readBounded for input past its limit: "read limit exceeded".
extern const base::Error ErrReadLimit;

// Reads fd to its end, retrying interrupted reads; blocks while fd does. Fails with
// ErrReadLimit once more than `limit` bytes arrive, or with "read <path>: <reason>".
base::Result<std::string> readBounded(int fd, std::size_t limit, const std::string& path);

}  // namespace mcpserve
