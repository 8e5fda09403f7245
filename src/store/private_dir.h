// Owner-private folders: mode 0700, owned by the effective user, reached without
// symbolic links.
#pragma once

#include <string>

#include "base/error.h"

namespace store {

// Prepares the folder of a private file: ensurePrivateDir on its lexical folder, or
// only ensureNoSymlinkParents(path) when that folder is ".".
base::Error ensureOwnershipParent(const std::string& path);

// Creates the folder and any missing parents (mode 0700 as filtered by the creation
// mask), refusing a component that is a symbolic link or not a folder
// ("private_directory" / "posix_path_component"); then sets the folder itself to
// exactly 0700 and checks it with checkPrivateDirectory. Existing parents are left
// as they are.
base::Error ensurePrivateDir(const std::string& folder);

// The folder is a real folder (not a link), has permission bits 0700
// ("directory_mode" / "posix_directory_mode") and belongs to the effective user.
base::Error checkPrivateDirectory(const std::string& folder);

// No folder above path is a symbolic link ("symlink" / "posix_parent_symlink") or
// something other than a folder ("private_directory" / "posix_parent_component").
// Missing folders are passed over; the last element of path is not looked at.
base::Error ensureNoSymlinkParents(const std::string& path);

}  // namespace store
