/*
 * Calls mkdir on each prefix of the cleaned path, shortest first, then stats the full path to
 * confirm it is a folder.
 */
#include "base/system/folders.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/system/os_error.h"
#include "base/system/path.h"

namespace base {

Error MakeFolders(const std::string& path, mode_t mode) {
  std::string clean = CleanPath(path);
  for (std::size_t end = 1; end <= clean.size(); ++end) {
    if (end < clean.size() && clean[end] != '/') continue;
    std::string prefix = clean.substr(0, end);
    // EEXIST passes any existing entry: a file midway fails the next mkdir, and a file at the end
    // fails the stat.
    if (::mkdir(prefix.c_str(), mode) == 0 || errno == EEXIST) continue;
    return PathError("mkdir", prefix, errno);
  }
  struct stat info {};
  if (::stat(clean.c_str(), &info) != 0) return PathError("stat", clean, errno);
  if (!S_ISDIR(info.st_mode)) return PathError("mkdir", clean, ENOTDIR);
  return nullptr;
}

}  // namespace base
