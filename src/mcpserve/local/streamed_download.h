// A download written to its destination as the reply arrives, never held in memory.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "mcpserve/backend/backend.h"

namespace mcpserve {

// Sends the download's request, reading the reply as it is told.
using DownloadRequest = std::function<base::Result<rawHTTPResponse>(const RawReplyReading&)>;

// The body of `request`'s reply, written to `path` with `mode` through a temporary file
// beside it (as safeWriteFile writes), renamed into place only when the body is whole;
// the bytes written. The destination is checked and its temporary file made only once the
// body starts arriving, so a refused request leaves the disk as it was. Fails with the
// write's failure, "GET <shownPath>: the reply exceeds the 128 MiB download limit" for a
// body past the raw reply limit, or the request's failure; no failure leaves anything at or beside
// `path`.
base::Result<std::size_t> downloadToFile(const std::string& path, mode_t mode,
                                         std::string_view shownPath,
                                         const DownloadRequest& request);

}  // namespace mcpserve
