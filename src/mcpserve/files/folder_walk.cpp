/*
 * Helpers for walking a tree by descriptors. Folders are identified by device and inode, opened
 * below their parent without following links, and listed on a descriptor of their own. The walk
 * climbs back through ".." only when the parent proves to be the expected one. Paths are built by
 * plain concatenation and serve only to name places in failures.
 */
#include "mcpserve/files/folder_walk.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "base/system/os_error.h"
#include "base/system/path.h"

namespace mcpserve {

base::Result<FolderIdentity> identifyFolder(int fd, const std::string& path) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return base::Fail(base::PathError("stat", path, errno));
  return FolderIdentity{info.st_dev, info.st_ino};
}

base::Result<std::vector<FolderIdentity>> identitiesUpFrom(const std::string& folder) {
  std::vector<FolderIdentity> found;
  // Climbs by path text rather than descriptors until it reaches "/"; the identities come nearest
  // first and the root last.
  for (std::string at = folder;; at = base::DirPath(at)) {
    struct stat info {};
    if (::stat(at.c_str(), &info) != 0) return base::Fail(base::PathError("stat", at, errno));
    found.push_back(FolderIdentity{info.st_dev, info.st_ino});
    if (at == "/") return found;
  }
}

base::Result<std::optional<base::UniqueFd>> climbToParent(int folder, const FolderIdentity& parent,
                                                          const std::string& parentPath) {
  base::UniqueFd up(::openat(folder, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!up) return base::Fail(base::PathError("open", parentPath, errno));
  // A different identity means the tree moved meanwhile: the new descriptor is closed here and
  // nullopt is returned instead of a failure.
  if (TRY(identifyFolder(up.Get(), parentPath)) != parent) return std::optional<base::UniqueFd>();
  return std::optional<base::UniqueFd>(std::move(up));
}

std::string childPath(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

std::string parentPath(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  // A slash at position 0, or none at all, leaves the root: "/a/b" gives "/a", and "/a" gives "/".
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

base::Result<FolderListing> listFolder(int folder, const std::string& path) {
  base::UniqueFd fd(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return base::Fail(base::PathError("open", path, errno));
  FolderListing listing(::fdopendir(fd.Get()));
  if (!listing) return base::Fail(base::PathError("open", path, errno));
  // fdopendir has taken the descriptor over, so releasing it keeps UniqueFd from closing it a
  // second time.
  [[maybe_unused]] int owned = fd.Release();  // The listing closes it now.
  return listing;
}

base::Result<std::vector<std::string>> namesLastFirst(int folder, const std::string& path) {
  FolderListing listing = TRY(listFolder(folder, path));
  std::vector<std::string> names;
  while (true) {
    // errno is cleared before each readdir, since a null return alone cannot tell the end of the
    // listing from a failure.
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) break;
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  if (errno != 0) return base::Fail(base::PathError("read directory", path, errno));
  std::sort(names.begin(), names.end(), std::greater<>());
  return names;
}

base::Result<base::UniqueFd> openFolderBelow(int folder, const std::string& name,
                                             const std::string& path) {
  base::UniqueFd fd(
      ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return base::Fail(base::PathError("open", path, errno));
  return fd;
}

}  // namespace mcpserve
