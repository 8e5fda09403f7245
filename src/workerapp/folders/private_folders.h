// Folders private to the worker's user under a shared temporary directory, so that
// another local user can neither choose where an agent runs nor where attachments land.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace workerapp {

// A folder on the walk is a symbolic link or not a folder at all.
struct notADirectory final : base::ErrorDetail {
  std::string Path;
  explicit notADirectory(std::string path) : Path(std::move(path)) {}
  std::string message() const override;
};

// A folder's mode could not be set to 0700; wraps the system's failure.
extern const base::Error ErrFolderNotSecured;

// Walks `names` one folder at a time below `parent` (which itself is trusted and may
// be reached through links), creating each missing one with mode 0700. Every folder
// walked must be a real folder, not a symbolic link, owned by the effective user; its
// mode is set to 0700. Each step opens the folder relative to the previous one
// without following links, so a link swapped in meanwhile is refused, not followed.
// Returns parent joined with the names, or a failure naming the offending folder
// (notADirectory, ErrFolderNotSecured, or the system's failure).
base::Result<std::string> ensurePrivateFolders(const std::string& parent,
                                               const std::vector<std::string>& names);

}  // namespace workerapp
