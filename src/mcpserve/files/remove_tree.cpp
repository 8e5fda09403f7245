#include "mcpserve/files/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/concurrency/context.h"
#include "base/sprintf.h"
#include "base/system/fd.h"
#include "base/system/os_error.h"
#include "base/system/path.h"
#include "mcpserve/files/folder_walk.h"
#include "mcpserve/files/safe_paths.h"

namespace mcpserve {
namespace {

// A folder on the way down: its name in its parent and which folder it is, so that going
// back up through ".." can be checked to reach the folder it came from. Only the path of
// the folder at hand is held, so a deep tree's paths cost memory once, not once per level.
struct level {
  std::string name;
  FolderIdentity identity;
};

base::Error unlinkEntry(int folder, const std::string& name, const std::string& path) {
  if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT)
    return base::PathError("unlink", path, errno);
  return nullptr;
}

// A folder whose owner took away their own permission to list or change it (a read-only
// checkout's 0555) would keep its entries from the owner's removal: the owner gets that
// permission back first, the folder being about to go. Someone else's folder is left as it
// is, and its removal then fails as the system says. Fails only with the chmod's failure.
base::Error letOwnerEmpty(int folder, const std::string& name, const std::string& path) {
  struct stat info {};
  // What cannot be looked at is left to the open that follows to report.
  if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return nullptr;
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & S_IRWXU) == S_IRWXU)
    return nullptr;
  if (::fchmodat(folder, name.c_str(), (info.st_mode & 07777) | S_IRWXU, AT_SYMLINK_NOFOLLOW) !=
          0 &&
      errno != ENOENT)
    return base::PathError("chmod", path, errno);
  return nullptr;
}

// Opens a folder below `folder` without following a link, with its owner's permissions
// given back. nullopt when the entry is gone, or was a link or a file (then removed as an
// entry).
base::Result<std::optional<base::UniqueFd>> openFolder(int folder, const std::string& name,
                                                       const std::string& path) {
  TRY(letOwnerEmpty(folder, name, path));
  base::UniqueFd fd(
      ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd) return std::optional<base::UniqueFd>(std::move(fd));
  if (errno == ENOENT) return std::optional<base::UniqueFd>();
  // Swapped for a link or a file since it was looked at: only that entry goes.
  if (errno == ELOOP || errno == ENOTDIR) {
    TRY(unlinkEntry(folder, name, path));
    return std::optional<base::UniqueFd>();
  }
  return base::Fail(base::PathError("open", path, errno));
}

// What one pass over a folder's entries found once every entry but the folders was
// removed: whether it had any entry, and the first folder among them.
struct pass {
  bool sawEntries = false;
  std::optional<std::string> folder;
};

base::Result<pass> removeFilesIn(const base::Context& ctx, int folder, const std::string& path) {
  FolderListing listing = TRY(listFolder(folder, path));
  pass found;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) break;
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Looked at before each entry: an empty folder still goes once the time is up.
    if (base::Error err = ctx.Err())
      return base::Fail(base::Errorf("remove %s stopped: %w", path, err));
    found.sawEntries = true;
    std::string child = childPath(path, name);
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return base::Fail(base::PathError("lstat", child, errno));
    }
    if (!S_ISDIR(info.st_mode)) {
      TRY(unlinkEntry(folder, name, child));
    } else if (!found.folder) {
      found.folder = std::move(name);
    }
  }
  if (errno != 0) return base::Fail(base::PathError("read directory", path, errno));
  return found;
}

// Empties and removes the folder `name` below `parent` without recursion, so that the
// depth of a tree costs neither stack nor descriptors: it goes down into the first folder
// it meets, and once a folder is empty removes it and goes back up through "..", checked
// to be the folder it came down from.
base::Error removeFolder(const base::Context& ctx, int parent, const std::string& name,
                         const std::string& path) {
  auto top = TRY(openFolder(parent, name, path));
  if (!top) return nullptr;
  base::UniqueFd current = std::move(*top);
  std::string here = path;  // Where `current` is.
  std::vector<level> levels;
  levels.push_back(level{name, TRY(identifyFolder(current.Get(), here))});
  while (true) {
    pass found = TRY(removeFilesIn(ctx, current.Get(), here));
    if (found.folder) {
      std::string below = childPath(here, *found.folder);
      auto child = TRY(openFolder(current.Get(), *found.folder, below));
      if (!child) continue;
      levels.push_back(level{*found.folder, TRY(identifyFolder(child->Get(), below))});
      current = std::move(*child);
      here = std::move(below);
      continue;
    }
    // Entries may be missed by a listing that removes as it reads; look again.
    if (found.sawEntries) continue;
    level done = std::move(levels.back());
    levels.pop_back();
    if (levels.empty()) break;
    std::string donePath = std::exchange(here, parentPath(here));
    auto up = TRY(climbToParent(current.Get(), levels.back().identity, here));
    if (!up) return base::Errorf("remove %s: the folder was moved while it was removed", donePath);
    current = std::move(*up);
    if (::unlinkat(current.Get(), done.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      return base::PathError("remove", donePath, errno);
  }
  current = base::UniqueFd();
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
    return base::PathError("remove", path, errno);
  return nullptr;
}

base::Error removeEntry(const base::Context& ctx, int folder, const std::string& name,
                        const std::string& path) {
  struct stat info {};
  if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return nullptr;
    return base::PathError("lstat", path, errno);
  }
  if (S_ISDIR(info.st_mode)) return removeFolder(ctx, folder, name, path);
  return unlinkEntry(folder, name, path);
}

}  // namespace

base::Error removeTree(std::string_view path) {
  return removeTree(path, base::Context::Background());
}

base::Error removeTree(std::string_view path, const base::Context& ctx) {
  std::string absolute = TRY(base::AbsolutePath(path));
  auto folder = TRY(openSafeFolder(base::DirPath(absolute), CreateFolders::No));
  if (!folder) return nullptr;
  return removeEntry(ctx, folder->fd.Get(), base::BasePath(absolute), absolute);
}

base::Error removeTreeIn(const SafeFolder& folder, const std::string& name) {
  return removeEntry(base::Context::Background(), folder.fd.Get(), name,
                     childPath(folder.path, name));
}

}  // namespace mcpserve
