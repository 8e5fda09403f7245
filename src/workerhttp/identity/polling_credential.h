// The polling credential file: one key, "credential", in an owner-private file
// written whole by the atomic JSON writer.
#pragma once

#include <string>

#include "base/result.h"

namespace workerhttp {

// The trimmed "credential" of the file at path; empty when the file does not
// exist. Other failures are readPrivateJSON's or a decode failure, unwrapped (the
// client words them).
base::Result<std::string> readPollingCredential(const std::string& path);

// Writes {"credential": credential} (indented, mode 0600) to path; an empty path
// writes nothing. The folder is created with mode 0700 ("create runtime credential
// directory: %w") and set to 0700 ("secure runtime credential directory: %w").
base::Error writePollingCredential(const std::string& path, const std::string& credential);

}  // namespace workerhttp
