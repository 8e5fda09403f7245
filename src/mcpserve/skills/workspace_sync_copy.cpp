#include "mcpserve/skills/workspace_sync_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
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

// One folder being copied: the entries still to copy (the next one last), its index among
// the entries copied, the permission bits its copy ends with, and which folders its source
// and copy are, for the checked climb back to them.
struct copyLevel {
  std::vector<std::string> left;
  std::size_t index = 0;
  mode_t mode = 0;
  FolderIdentity from;
  FolderIdentity to;
};

// Where the copy is: the source folder and its copy, both held open, and how many entries
// were copied so far.
struct copyPlace {
  SafeFolder from;
  SafeFolder to;
  const copyModes& modes;
  // The folder the copy is made in and each folder above it: a source folder among them
  // (the same folder under another path, through a bind mount) would take its own copy.
  std::vector<FolderIdentity> aboveCopy;
  std::size_t copied = 0;
};

// A source entry that is neither a file nor a folder cannot be backed up or put back.
base::Error refuseUncopyable(mode_t kind, const std::string& path) {
  const char* what = nullptr;
  if (S_ISLNK(kind)) what = "symlink";
  if (S_ISFIFO(kind)) what = "named pipe";
  if (S_ISSOCK(kind)) what = "socket";
  if (S_ISCHR(kind) || S_ISBLK(kind)) what = "device";
  if (what == nullptr) return nullptr;
  return base::Errorf("refusing to copy %s during workspace transaction: %s", what, path);
}

// Gives the held folder `fd` the bits `mode` unless it has them already: a folder of
// someone else's that is as it should be is left alone. Only the permission bits are
// copied, so only they are compared: a set-group-ID or sticky bit is no difference.
base::Error setFolderMode(int fd, mode_t mode, const std::string& path) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return base::PathError("stat", path, errno);
  if ((info.st_mode & 0777) == mode) return nullptr;
  if (::fchmod(fd, mode) != 0) return base::PathError("chmod", path, errno);
  return nullptr;
}

// The permission bits the copy of `entry` ends with; counts it as copied.
base::Result<mode_t> modeOfCopy(copyPlace& at, copiedEntry entry) {
  ++at.copied;
  if (!at.modes) return entry.mode;
  return at.modes(entry);
}

// Makes the copy of the folder `fromName` as `toName` and goes down into both, with the
// folder's entries to copy next.
base::Error enterFolder(copyPlace& at, std::vector<copyLevel>& levels, const std::string& fromName,
                        const std::string& toName, std::size_t index, mode_t mode) {
  std::string fromPath = childPath(at.from.path, fromName);
  std::string toPath = childPath(at.to.path, toName);
  if (::mkdirat(at.to.fd.Get(), toName.c_str(), 0700) != 0 && errno != EEXIST)
    return base::PathError("mkdir", toPath, errno);
  base::UniqueFd from = TRY(openFolderBelow(at.from.fd.Get(), fromName, fromPath));
  base::UniqueFd to = TRY(openFolderBelow(at.to.fd.Get(), toName, toPath));
  copyLevel level{.left = TRY(namesLastFirst(from.Get(), fromPath)),
                  .index = index,
                  .mode = mode,
                  .from = TRY(identifyFolder(from.Get(), fromPath)),
                  .to = TRY(identifyFolder(to.Get(), toPath))};
  levels.push_back(std::move(level));
  at.from = SafeFolder{std::move(from), std::move(fromPath)};
  at.to = SafeFolder{std::move(to), std::move(toPath)};
  return nullptr;
}

// The call's end, checked before each entry, so that its deadline bounds a copy of any
// size; the failure says where the copy stopped (its source is left as it was).
base::Error checkCallGoesOn(const base::Context& ctx, const copyPlace& at,
                            const std::string& fromPath) {
  base::Error err = ctx.Err();
  if (!err) return nullptr;
  return base::Errorf("copy stopped before %s, %d entries copied: %w", fromPath, at.copied, err);
}

// Copies the entry `fromName` of the held source folder as `toName`: a file at once, a
// folder by going down into it.
base::Error copyEntry(const base::Context& ctx, copyPlace& at, std::vector<copyLevel>& levels,
                      const std::string& fromName, const std::string& toName) {
  std::string fromPath = childPath(at.from.path, fromName);
  TRY(checkCallGoesOn(ctx, at, fromPath));
  std::string toPath = childPath(at.to.path, toName);
  struct stat info {};
  if (::fstatat(at.from.fd.Get(), fromName.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
    return base::PathError("lstat", fromPath, errno);
  EntryKind there = TRY(lookAtEntry(at.to.fd.Get(), toName, toPath));
  if (there == EntryKind::Link) return base::Errorf("refusing to mutate symlink: %s", toPath);
  TRY(refuseUncopyable(info.st_mode, fromPath));
  copiedEntry entry{.index = at.copied,
                    .parent = levels.empty() ? std::nullopt : std::optional(levels.back().index),
                    .name = levels.empty() ? std::string_view() : std::string_view(fromName),
                    .mode = static_cast<mode_t>(info.st_mode & 0777)};
  if (S_ISDIR(info.st_mode)) {
    if (std::ranges::find(at.aboveCopy, FolderIdentity{info.st_dev, info.st_ino}) !=
        at.aboveCopy.end())
      return base::Errorf("refusing to copy %s into itself: the copy is made inside it", fromPath);
    entry.folder = true;
    mode_t mode = TRY(modeOfCopy(at, entry));
    return enterFolder(at, levels, fromName, toName, entry.index, mode);
  }
  std::optional<std::string> data = TRY(readSafeFileIn(at.from, fromName, kWorkspaceSyncCopyLimit));
  if (!data) return base::PathError("open", fromPath, ENOENT);
  entry.data = &*data;
  mode_t mode = TRY(modeOfCopy(at, entry));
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
                     std::string_view destination, const copyModes& modes) {
  if (base::Error err = ctx.Err()) return base::Errorf("copy %s: %w", source, err);
  std::string from = TRY(base::AbsolutePath(source));
  std::string to = TRY(base::AbsolutePath(destination));
  auto fromFolder = TRY(openSafeFolder(base::DirPath(from), CreateFolders::No));
  if (!fromFolder) return base::PathError("lstat", from, ENOENT);
  auto toFolder = TRY(openSafeFolder(base::DirPath(to), CreateFolders::Yes));
  std::vector<FolderIdentity> aboveCopy = TRY(identitiesUpFrom(toFolder->path));
  copyPlace at{std::move(*fromFolder), std::move(*toFolder), modes, std::move(aboveCopy)};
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
    TRY(setFolderMode(at.to.fd.Get(), here.mode, at.to.path));
    levels.pop_back();
    if (!levels.empty()) TRY(climb(at, levels.back()));
  }
  return nullptr;
}

}  // namespace mcpserve
