// Small path facts the store's rules are built from: a symbolic-link-safe status
// and the prefixes of an absolute path.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/result.h"

namespace store {

// lstat(2): the status of path itself, never of a link's target. Failures read
// "lstat path: ..." and keep the errno (base::IsErrno).
base::Result<struct stat> lstatPath(const std::string& path);

// The prefixes of a cleaned absolute path from the root down, without the root:
// "/a/b" gives "/a", "/a/b".
std::vector<std::string> pathPrefixes(const std::string& absolute);

}  // namespace store
