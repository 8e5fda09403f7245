// Paths in the user's file storage at the service, as the storage adapter sends them.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace mcpserve {

// `p` with backslashes made "/" and white space trimmed ("/" + `fallback` when that leaves
// nothing), split at "/" with empty segments dropped and each segment escaped as one URL
// path segment: "/" followed by the segments joined with "/" ("/" for the root). Fails
// with "storage path cannot contain . or .. segments" when a segment is "." or "..".
base::Result<std::string> storagePath(std::string_view p, std::string_view fallback);

// The last segment of an escaped storage path, unescaped ("" for the root).
base::Result<std::string> storageBaseName(std::string_view escapedPath);

}  // namespace mcpserve
