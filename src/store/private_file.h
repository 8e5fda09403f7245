// Owner-private files: regular, mode 0600, owned by the effective user, one link.
#pragma once

#include <string>

#include "base/error.h"

namespace store {

// Checks an open file: regular ("regular_file" / "posix_regular_file"), bits 0600
// ("file_mode" / "posix_file_mode"), owned by the effective user ("file_mode" /
// "posix_file_owner") and, when singleLink is set, exactly one link
// ("multiple_links" / "posix_multiple_links"). path is for the failure texts.
base::Error inspectPrivateFD(int fd, const std::string& path, bool singleLink);

// Success when nothing is at path or a regular file with one link is; refuses a
// symbolic link ("symlink" / "posix_destination_symlink"), any other kind of file
// ("regular_file" / "posix_destination_file") and a file with more links
// ("multiple_links" / "posix_destination_links"). Mode and owner are not checked.
base::Error rejectExistingDestination(const std::string& path);

}  // namespace store
