/*
 * Two small helpers. lstatPath wraps lstat(2) in a result whose error keeps the errno.
 * pathPrefixes splits an absolute path into its growing prefixes.
 */
#include "store/path_status.h"

#include <cerrno>

#include "base/system/os_error.h"
#include "base/system/path.h"

namespace store {

base::Result<struct stat> lstatPath(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return base::Fail(base::PathError("lstat", path, errno));
  return status;
}

std::vector<std::string> pathPrefixes(const std::string& absolute) {
  std::vector<std::string> prefixes;
  // For "/a/b": i=1 finds '/' at 2 and pushes "/a". i becomes 3, no '/' follows, so end=4 and
  // "/a/b" is pushed. A doubled slash gives end==i and is skipped.
  for (std::size_t i = 1; i < absolute.size(); ++i) {
    std::size_t end = absolute.find('/', i);
    if (end == std::string::npos) end = absolute.size();
    if (end > i) prefixes.push_back(absolute.substr(0, end));
    i = end;
  }
  return prefixes;
}

}  // namespace store
