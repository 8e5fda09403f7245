#include "mcpserve/skills/workspace_sync_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "base/concurrency/context.h"
#include "base/sprintf.h"
#include "base/system/fd.h"
#include "base/system/os_error.h"
#include "base/system/path.h"
#include "mcpserve/files/folder_walk.h"
#include "mcpserve/files/safe_paths.h"
#include "mcpserve/files/safe_paths_internal.h"
#include "mcpserve/files/safe_write.h"

namespace mcpserve {
namespace {

// Files copied are held whole in memory, one at a time.
constexpr std::size_t kCopyFileLimit = 128 << 20;

// One folder being copied: the entries still to copy (the next one last), its permission
// bits, and which folders its source and copy are, for the checked climb back to them.
struct copyLevel {
  std::vector<std::string> left;
  mode_t mode = 0;
  FolderIdentity from;
  FolderIdentity to;
};

// Where the copy is: the source folder and its copy, both held open.
struct copyPlace {
  SafeFolder from;
  SafeFolder to;
};

// The entry names of a held folder, in reverse name order.
base::Result<std::vector<std::string>> namesLastFirst(int folder, const std::string& path) {
  FolderListing listing = TRY(listFolder(folder, path));
  std::vector<std::string> names;
  while (true) {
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

base::Result<base::UniqueFd> openFolderIn(int folder, const std::string& name,
                                          const std::string& path) {
  base::UniqueFd fd(
      ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return base::Fail(base::PathError("open", path, errno));
  return fd;
}

// Makes the copy of the folder `fromName` as `toName` and goes down into both, with the
// folder's entries to copy next.
base::Error enterFolder(copyPlace& at, std::vector<copyLevel>& levels, const std::string& fromName,
                        const std::string& toName, mode_t mode) {
  std::string fromPath = childPath(at.from.path, fromName);
  std::string toPath = childPath(at.to.path, toName);
  if (::mkdirat(at.to.fd.Get(), toName.c_str(), 0700) != 0 && errno != EEXIST)
    return base::PathError("mkdir", toPath, errno);
  base::UniqueFd from = TRY(openFolderIn(at.from.fd.Get(), fromName, fromPath));
  base::UniqueFd to = TRY(openFolderIn(at.to.fd.Get(), toName, toPath));
  copyLevel level{.left = TRY(namesLastFirst(from.Get(), fromPath)),
                  .mode = mode,
                  .from = TRY(identifyFolder(from.Get(), fromPath)),
                  .to = TRY(identifyFolder(to.Get(), toPath))};
  levels.push_back(std::move(level));
  at.from = SafeFolder{std::move(from), std::move(fromPath)};
  at.to = SafeFolder{std::move(to), std::move(toPath)};
  return nullptr;
}

// Copies the entry `fromName` of the held source folder as `toName`: a file at once, a
// folder by going down into it.
base::Error copyEntry(const base::Context& ctx, copyPlace& at, std::vector<copyLevel>& levels,
                      const std::string& fromName, const std::string& toName) {
  TRY(ctx.Err());
  std::string fromPath = childPath(at.from.path, fromName);
  std::string toPath = childPath(at.to.path, toName);
  struct stat info {};
  if (::fstatat(at.from.fd.Get(), fromName.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
    return base::PathError("lstat", fromPath, errno);
  if (TRY(lookAtEntry(at.to.fd.Get(), toName, toPath)) == EntryKind::Link)
    return base::Errorf("refusing to mutate symlink: %s", toPath);
  if (S_ISLNK(info.st_mode))
    return base::Errorf("refusing to copy symlink during workspace transaction: %s", fromPath);
  auto mode = static_cast<mode_t>(info.st_mode & 0777);
  if (S_ISDIR(info.st_mode)) return enterFolder(at, levels, fromName, toName, mode);
  std::optional<std::string> data = TRY(readSafeFileIn(at.from, fromName, kCopyFileLimit));
  if (!data) return base::PathError("open", fromPath, ENOENT);
  return safeWriteFileIn(at.to, toName, *data, mode);
}

// Climbs both sides back to the folders of the level now on top.
base::Error climb(copyPlace& at, const copyLevel& parent) {
  std::string fromParent = parentPath(at.from.path);
  std::string toParent = parentPath(at.to.path);
  auto from = TRY(climbToParent(at.from.fd.Get(), parent.from, fromParent));
  if (!from) return base::Errorf("copy %s: the folder was moved while it was copied", at.from.path);
  auto to = TRY(climbToParent(at.to.fd.Get(), parent.to, toParent));
  if (!to) return base::Errorf("copy %s: the folder was moved while it was copied", at.to.path);
  at.from = SafeFolder{std::move(*from), std::move(fromParent)};
  at.to = SafeFolder{std::move(*to), std::move(toParent)};
  return nullptr;
}

}  // namespace

base::Error copyPath(const base::Context& ctx, std::string_view source,
                     std::string_view destination) {
  TRY(ctx.Err());
  std::string from = TRY(base::AbsolutePath(source));
  std::string to = TRY(base::AbsolutePath(destination));
  auto fromFolder = TRY(openSafeFolder(base::DirPath(from), CreateFolders::No));
  if (!fromFolder) return base::PathError("lstat", from, ENOENT);
  auto toFolder = TRY(openSafeFolder(base::DirPath(to), CreateFolders::Yes));
  copyPlace at{std::move(*fromFolder), std::move(*toFolder)};
  // A stack of levels instead of recursion, and one folder held on each side: the depth of
  // a tree costs neither stack nor descriptors.
  std::vector<copyLevel> levels;
  TRY(copyEntry(ctx, at, levels, base::BasePath(from), base::BasePath(to)));
  while (!levels.empty()) {
    copyLevel& here = levels.back();
    if (!here.left.empty()) {
      std::string name = std::move(here.left.back());
      here.left.pop_back();
      TRY(copyEntry(ctx, at, levels, name, name));
      continue;
    }
    // Last, so that a folder without write permission still takes its entries.
    if (::fchmod(at.to.fd.Get(), here.mode) != 0)
      return base::PathError("chmod", at.to.path, errno);
    levels.pop_back();
    if (!levels.empty()) TRY(climb(at, levels.back()));
  }
  return nullptr;
}

}  // namespace mcpserve
