// Folders private to the worker's user under a shared temporary directory, so that
// another local user can neither choose where an agent runs nor where attachments land.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace workerapp {

// Walks `names` one folder at a time below `parent` (which itself is trusted and may
// be reached through links), creating each missing one with mode 0700. Every folder
// walked must be a real folder, not a symbolic link, owned by the effective user; its
// mode is set to 0700. Each step opens the folder relative to the previous one
// without following links, so a link swapped in meanwhile is refused, not followed.
// Returns parent joined with the names, or a failure naming the offending folder.
base::Result<std::string> ensurePrivateFolders(const std::string& parent,
                                               const std::vector<std::string>& names);

}  // namespace workerapp
