// Creating a folder with its missing parents, as Go's os.MkdirAll does.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace base {

// Creates path and its missing parents, each new folder with `mode` as filtered by the
// creation mask; existing folders keep their mode. Fails with "mkdir <prefix>: ..."
// for the first folder that could not be made, "mkdir <path>: not a directory" when
// path is something else, or "stat <path>: ...".
Error MakeFolders(const std::string& path, mode_t mode);

}  // namespace base
