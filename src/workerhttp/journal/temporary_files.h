// The temporary files that stand beside a state file while it is replaced, and the
// removal of those that a killed process left behind.
#pragma once

#include <string>

#include "base/error.h"

namespace workerhttp {

// The name prefix of the temporary files that replace path: "." + its base name +
// ".tmp-". Each state file has its own, so one file's clean-up never touches
// another's.
std::string temporaryPrefix(const std::string& path);

// Removes the regular files and links in path's folder whose names begin with
// temporaryPrefix(path): what replacements killed before their rename left behind
// (each as large as the file, and some holding secrets). Only for a caller that is
// the file's one writer at that moment. An entry that is not ours to remove (a
// folder, or one this user is not allowed to remove) is left in place and logged.
// A missing folder is no failure; the first other failure to list or remove is
// returned after trying every entry.
base::Error removeTemporaryLeftovers(const std::string& path);

}  // namespace workerhttp
