// Local files an agent names for sending to the service: looked up with symbolic links
// followed (the agent may name any file it can read), then opened without blocking on
// something that is not a regular file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/result.h"
#include "base/system/fd.h"

namespace mcpserve {

enum class LocalFileKind { Missing, NotRegular, Regular };

struct LocalFileLookup {
  LocalFileKind Kind = LocalFileKind::Missing;  // Missing also when it cannot be looked up.
  std::int64_t Size = 0;                        // Of a regular file.
};

// stat(2) of `path`, links followed.
LocalFileLookup lookUpLocalFile(const std::string& path);

// Opens `path` for reading. Fails with the open's failure or "<path> is not a regular
// file" when something else was put there after the lookup; never blocks on a pipe.
base::Result<base::UniqueFd> openLocalFile(const std::string& path);

// The whole file, read through openLocalFile. Fails as that does, with base::ErrReadLimit
// when it holds more than `limit` bytes, or with the read's failure.
base::Result<std::string> readLocalFile(const std::string& path, std::size_t limit);

}  // namespace mcpserve
