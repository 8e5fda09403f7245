/*
 * Deletes a file or a whole directory tree without following symbolic links, addressing every
 * entry relative to a descriptor of its parent folder. removeTree makes the path absolute and
 * opens its parent through openSafeFolder. removeEntry then lstats each name and either unlinks it
 * or passes a folder to removeFolder, which lists the children, recurses into each through the
 * listing's descriptor, and then removes the emptied folder. An entry that vanishes partway
 * (ENOENT) is not a failure. The first other failure stops the walk, and whatever was already
 * removed stays removed.
 */
#include "mcpserve/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/os_error.h"
#include "base/path.h"
#include "mcpserve/safe_paths.h"

namespace mcpserve {
namespace {

struct closeListing {
  void operator()(DIR* listing) const { ::closedir(listing); }
};
using Listing = std::unique_ptr<DIR, closeListing>;

base::Error removeEntry(int folder, const std::string& name, const std::string& path);

base::Error unlinkEntry(int folder, const std::string& name, const std::string& path) {
  if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT)
    return base::PathError("unlink", path, errno);
  return nullptr;
}

// All names are read before any is removed, so deletions do not disturb the readdir iteration.
// errno is reset before each readdir because a null result means either the end or an error, and
// only errno tells them apart.
base::Result<std::vector<std::string>> entryNames(DIR* listing, const std::string& path) {
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) break;
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  if (errno != 0) return base::Fail(base::PathError("read directory", path, errno));
  return names;
}

base::Error removeFolder(int folder, const std::string& name, const std::string& path) {
  base::UniqueFd fd(
      ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // Already gone counts as removed.
  if (!fd && errno == ENOENT) return nullptr;
  // Swapped for a link or a file since it was looked at: only that entry goes.
  if (!fd && (errno == ELOOP || errno == ENOTDIR)) return unlinkEntry(folder, name, path);
  if (!fd) return base::PathError("open", path, errno);
  Listing listing(::fdopendir(fd.Get()));
  if (!listing) return base::PathError("open", path, errno);
  // The descriptor is released only after fdopendir succeeds, so it is closed exactly once, by
  // closedir, through the Listing deleter.
  [[maybe_unused]] int owned = fd.Release();  // The listing closes it now.
  for (const std::string& child : TRY(entryNames(listing.get(), path)))
    TRY(removeEntry(::dirfd(listing.get()), child, base::JoinPath({path, child})));
  listing.reset();
  if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
    return base::PathError("remove", path, errno);
  return nullptr;
}

base::Error removeEntry(int folder, const std::string& name, const std::string& path) {
  struct stat info {};
  if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return nullptr;
    return base::PathError("lstat", path, errno);
  }
  if (S_ISDIR(info.st_mode)) return removeFolder(folder, name, path);
  return unlinkEntry(folder, name, path);
}

}  // namespace

base::Error removeTree(std::string_view path) {
  std::string absolute = TRY(base::AbsolutePath(path));
  auto folder = TRY(openSafeFolder(base::DirPath(absolute), CreateFolders::No));
  // An empty result with CreateFolders::No leaves nothing to remove, and this is reported as
  // success.
  if (!folder) return nullptr;
  // For "/a/b/c" the parent "/a/b" is opened and "c" is removed within it.
  return removeEntry(folder->fd.Get(), base::BasePath(absolute), absolute);
}

}  // namespace mcpserve
