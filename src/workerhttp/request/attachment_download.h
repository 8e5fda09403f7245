// Downloading a command's attached file into the place the runtime chose for it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/concurrency/context.h"
#include "base/error.h"

namespace workerhttp {

class RequestCore;

// Most bytes an attachment may have: 25 MiB.
constexpr std::int64_t kAttachmentLimit = 26214400;

// GET /me/files/{fileID}/content into dest: the bytes go to "<dest>.part" (any file
// or link already there is replaced by a fresh file of mode 0600), which is renamed
// to dest once complete. Failures: "invalid attachment file id %q" (only
// [A-Za-z0-9_-] allowed; nothing is created), "create attachment file: ...", the
// request's failure (over the limit: "read GET ...: response exceeds 26214400
// bytes"), "write attachment file: ...", "save attachment file: ...". On failure
// neither the part file nor dest is left written. Blocks; any thread.
base::Error DownloadAttachment(const RequestCore& core, const base::Context& ctx,
                               std::string_view fileID, const std::filesystem::path& dest);

}  // namespace workerhttp
