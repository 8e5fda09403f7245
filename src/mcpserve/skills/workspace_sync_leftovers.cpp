#include "mcpserve/skills/workspace_sync_leftovers.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <vector>

#include "base/concurrency/context.h"
#include "base/sprintf.h"
#include "base/system/fd.h"
#include "base/system/flock.h"
#include "base/system/os_error.h"
#include "base/system/path.h"
#include "mcpserve/files/folder_walk.h"
#include "mcpserve/files/fresh_name.h"
#include "mcpserve/files/safe_paths.h"
#include "mcpserve/skills/workspace_sync_backup.h"

namespace mcpserve {
namespace {

constexpr std::string_view kLeftoverInfix = ".leftover-";

// The prefix of the names that records set aside beside `recordName` take.
std::string leftoverPrefix(const std::string& recordName) {
  return recordName + std::string(kLeftoverInfix);
}

// The leftover records in the held folder of the record `recordName`.
base::Result<std::vector<std::string>> leftoverNames(const SafeFolder& folder,
                                                     const std::string& recordName) {
  std::vector<std::string> names;
  for (const std::string& name : TRY(namesLastFirst(folder.fd.Get(), folder.path)))
    if (name.starts_with(leftoverPrefix(recordName))) names.push_back(name);
  return names;
}

// The leftover record `name` in the held folder, opened and locked without waiting: nullopt
// when another holder is removing its backups, or it is gone already.
base::Result<std::optional<base::FileLock>> lockLeftover(const SafeFolder& folder,
                                                         const std::string& name) {
  std::string path = childPath(folder.path, name);
  base::UniqueFd fd(::openat(folder.fd.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd && errno == ENOENT) return std::optional<base::FileLock>();
  if (!fd) return base::Fail(base::PathError("open", path, errno));
  auto lock = base::FileLock::TryAcquire(std::move(fd));
  if (!lock && base::Is(lock.error(), base::ErrLockHeld)) return std::optional<base::FileLock>();
  if (!lock) return base::Fail(base::Wrap(lock.error(), path));
  return std::optional<base::FileLock>(std::move(*lock));
}

// Removes what the leftover record `path` names, then the record, under its lock.
base::Error removeLeftover(const base::Context& ctx, const SafeFolder& folder,
                           const std::string& name) {
  std::optional<base::FileLock> held = TRY(lockLeftover(folder, name));
  if (!held) return nullptr;
  // A record set aside only ever names backups to remove; one that names anything to
  // restore, or cannot be read as a record, is not this kind's to act on.
  auto leftover = workspaceSyncTransaction::Recover(ctx, {}, childPath(folder.path, name));
  if (!leftover && base::Is(leftover.error(), ErrWorkspaceSyncBackupsUnverified)) return nullptr;
  if (!leftover) return leftover.error();
  if (!*leftover) return nullptr;
  if ((*leftover)->mayHaveChanged()) {
    (*leftover)->keep();
    return nullptr;
  }
  return (*leftover)->discard();
}

}  // namespace

base::Error setAsideLeftoverWorkspaceSyncBackups(const std::string& recordPath) {
  std::string record = TRY(base::AbsolutePath(recordPath));
  std::string recordName = base::BasePath(record);
  if (recordName.find(kLeftoverInfix) != std::string::npos) return nullptr;
  auto folder = TRY(openSafeFolder(base::DirPath(record), CreateFolders::No));
  if (!folder) return base::PathError("link", record, ENOENT);
  // A link under a fresh name, then the old name goes: a kill between leaves both naming
  // the same backups, which either removal takes care of.
  TRY(createUnderFreshName(folder->path, leftoverPrefix(recordName), "link",
                           [&](const std::string& candidate) {
                             return ::linkat(folder->fd.Get(), recordName.c_str(), folder->fd.Get(),
                                             candidate.c_str(), 0) == 0
                                        ? 0
                                        : errno;
                           }));
  if (::unlinkat(folder->fd.Get(), recordName.c_str(), 0) != 0 && errno != ENOENT)
    return base::PathError("remove", record, errno);
  return nullptr;
}

bool hasLeftoverWorkspaceSyncBackups(const std::string& recordPath) {
  auto folder = openSafeFolder(base::DirPath(recordPath), CreateFolders::No);
  if (!folder || !*folder) return false;
  auto names = leftoverNames(**folder, base::BasePath(recordPath));
  return names && !names->empty();
}

base::Error removeLeftoverWorkspaceSyncBackups(const base::Context& ctx,
                                               const std::string& recordPath) {
  auto folder = TRY(openSafeFolder(base::DirPath(recordPath), CreateFolders::No));
  if (!folder) return nullptr;
  base::Error first;
  for (const std::string& name : TRY(leftoverNames(*folder, base::BasePath(recordPath)))) {
    if (ctx.Err()) break;
    base::Error err = removeLeftover(ctx, *folder, name);
    if (err && !first) first = err;
  }
  return first;
}

}  // namespace mcpserve
