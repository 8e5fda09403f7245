#include "mcpserve/skills/workspace_sync_undo.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/result.h"
#include "base/sprintf.h"
#include "base/system/hash.h"
#include "base/system/os_error.h"
#include "mcpserve/files/safe_paths.h"
#include "mcpserve/files/safe_paths_internal.h"
#include "mcpserve/files/safe_write.h"
#include "mcpserve/skills/workspace_sync_backup.h"
#include "mcpserve/skills/workspace_sync_contents.h"
#include "mcpserve/skills/workspace_sync_copy.h"
#include "mcpserve/skills/workspace_sync_writes.h"

namespace mcpserve {
namespace {

using entriesByPlace = std::map<std::string, const workspaceSyncBackupEntry*>;

// A file that no longer holds what it held when it was judged: someone is working on it,
// so it is theirs.
const base::Error ErrChangedMeanwhile = base::Sentinel("changed while it was restored");

// The place of the folder holding `place`: "/a" for "/a/b", "" for "/a".
std::string parentPlace(std::string_view place) {
  std::size_t slash = place.rfind('/');
  return std::string(place.substr(0, slash == std::string_view::npos ? 0 : slash));
}

// What the synchronisation wrote below one backed-up path: its changes by place, and the
// places of the folders it wrote files into (where a write killed mid-way leaves its
// temporary file).
struct writtenBelow {
  std::map<std::string, std::vector<const workspaceSyncWrite*>> at;
  std::set<std::string> filesIn;
};

writtenBelow writesBelow(const std::string& path, const std::vector<workspaceSyncWrite>& writes) {
  writtenBelow written;
  for (const workspaceSyncWrite& write : writes) {
    bool below = write.Path.size() > path.size() && write.Path.starts_with(path) &&
                 write.Path[path.size()] == '/';
    if (write.Path != path && !below) continue;
    std::string place = write.Path.substr(path.size());
    if (write.Kind == "file") written.filesIn.insert(parentPlace(place));
    written.at[place].push_back(&write);
  }
  return written;
}

const workspaceSyncBackupEntry* at(const entriesByPlace& entries, const std::string& place) {
  auto found = entries.find(place);
  return found == entries.end() ? nullptr : found->second;
}

enum class Verdict { Unchanged, Undo, Leave };

// Whether the synchronisation wrote a file holding just what `found` holds.
bool wroteFile(const std::vector<const workspaceSyncWrite*>& writes,
               const workspaceSyncBackupEntry& found) {
  for (const workspaceSyncWrite* write : writes)
    if (write->Kind == "file" && write->Size == found.Size && write->SHA256 == found.SHA256 &&
        (write->Mode & 0777) == found.Mode)
      return true;
  return false;
}

bool madeFolder(const std::vector<const workspaceSyncWrite*>& writes) {
  for (const workspaceSyncWrite* write : writes)
    if (write->Kind == "folder") return true;
  return false;
}

// Whether the entry at `place` (`found` now, `backed` in the backup; either may be
// missing) is as it was backed up, holds what the synchronisation made it hold, or was
// changed by someone else.
Verdict judge(const std::string& place, const workspaceSyncBackupEntry* backed,
              const workspaceSyncBackupEntry* found, const writtenBelow* written) {
  if (backed && found && backed->Kind == found->Kind) {
    if (found->Kind == "folder") return Verdict::Unchanged;
    if (found->Kind == "file" && backed->Size == found->Size && backed->SHA256 == found->SHA256 &&
        backed->Mode == found->Mode)
      return Verdict::Unchanged;
  }
  if (!written || !found) return Verdict::Leave;
  static const std::vector<const workspaceSyncWrite*> kNone;
  auto listed = written->at.find(place);
  const auto& writes = listed == written->at.end() ? kNone : listed->second;
  if (found->Kind == "file" && (!backed || backed->Kind == "file")) {
    if (wroteFile(writes, *found)) return Verdict::Undo;
    if (!backed && isSafeWriteTemporaryName(found->Name) &&
        written->filesIn.contains(parentPlace(place)))
      return Verdict::Undo;
  }
  if (found->Kind == "folder" && !backed && madeFolder(writes)) return Verdict::Undo;
  return Verdict::Leave;
}

// Whether `place` lies below a place that was left (its entries are the user's too).
bool insideLeft(const std::string& place, const std::set<std::string>& left) {
  for (std::string up = place; !up.empty();) {
    up = parentPlace(up);
    if (left.contains(up)) return true;
  }
  return false;
}

// What `path` holds now; nothing when it is missing.
base::Result<std::vector<workspaceSyncBackupEntry>> listNow(const std::string& path) {
  LookedAtEntry looked = TRY(lookAtPath(path, CreateFolders::No));
  if (looked.kind == EntryKind::Absent) return std::vector<workspaceSyncBackupEntry>();
  return listBackup(path);
}

// Checks that the looked-at file still holds what it was judged by.
base::Error checkStillHolds(const LookedAtEntry& looked, const workspaceSyncBackupEntry& found) {
  if (looked.kind != EntryKind::Regular || looked.mode != found.Mode) return ErrChangedMeanwhile;
  auto data =
      TRY(readSafeFileIn(looked.entry->folder, looked.entry->name, kWorkspaceSyncCopyLimit));
  if (!data || data->size() != found.Size || base::SHA256Hex(*data) != found.SHA256)
    return ErrChangedMeanwhile;
  return nullptr;
}

// Gives the file the synchronisation wrote at `path` its backed-up bytes and bits back from
// `backup`, or removes it when nothing was there (`backed` null).
base::Error undoFile(const std::string& backup, const std::string& path,
                     const workspaceSyncBackupEntry* backed,
                     const workspaceSyncBackupEntry& found) {
  std::optional<std::string> original;
  if (backed) {
    original = TRY(readSafeFile(backup, kWorkspaceSyncCopyLimit));
    if (!original || base::SHA256Hex(*original) != backed->SHA256)
      return base::Errorf("its backup %s has changed", backup);
  }
  LookedAtEntry looked = TRY(lookAtPath(path, CreateFolders::No));
  if (!looked.entry) return ErrChangedMeanwhile;
  TRY(checkStillHolds(looked, found));
  const SafeEntry& entry = *looked.entry;
  if (original) return safeWriteFileIn(entry.folder, entry.name, *original, backed->Mode);
  if (::unlinkat(entry.folder.fd.Get(), entry.name.c_str(), 0) != 0 && errno != ENOENT)
    return base::PathError("unlink", path, errno);
  return nullptr;
}

// Removes the folder the synchronisation made at `path` unless something is in it: what is
// there is someone else's, or a change that could not be undone (named on its own).
base::Error removeMadeFolder(const std::string& path) {
  LookedAtEntry looked = TRY(lookAtPath(path, CreateFolders::No));
  if (looked.kind != EntryKind::Folder) return nullptr;
  const SafeEntry& entry = *looked.entry;
  if (::unlinkat(entry.folder.fd.Get(), entry.name.c_str(), AT_REMOVEDIR) == 0) return nullptr;
  if (errno == ENOENT || errno == ENOTEMPTY || errno == EEXIST) return nullptr;
  return base::PathError("rmdir", path, errno);
}

}  // namespace

workspaceSyncUndone undoWorkspaceSyncChanges(const workspaceSyncSnapshot& entry,
                                             const std::vector<workspaceSyncWrite>* writes) {
  workspaceSyncUndone undone;
  auto notUndone = [&undone](const std::string& path, const base::Error& err) {
    undone.NotUndone.push_back(base::Sprintf("%s was not restored: %v", path, err));
  };
  auto listed = listNow(entry.Path);
  if (!listed) {
    notUndone(entry.Path, listed.error());
    return undone;
  }
  entriesByPlace now = backupEntriesByPlace(*listed);
  entriesByPlace backed;
  if (entry.Exists) backed = backupEntriesByPlace(entry.Contents);
  std::optional<writtenBelow> written;
  if (writes) written = writesBelow(entry.Path, *writes);
  // In byte order a folder comes before everything below it.
  std::set<std::string> places;
  for (const auto& [place, found] : now) places.insert(place);
  for (const auto& [place, found] : backed) places.insert(place);
  std::set<std::string> left;
  std::vector<std::string> madeFolders;
  for (const std::string& place : places) {
    if (insideLeft(place, left)) continue;
    const workspaceSyncBackupEntry* was = at(backed, place);
    const workspaceSyncBackupEntry* is = at(now, place);
    std::string path = entry.Path + place;
    switch (judge(place, was, is, written ? &*written : nullptr)) {
      case Verdict::Unchanged:
        // The synchronisation never changes a folder's bits: someone else did.
        if (is->Kind == "folder" && is->Mode != was->Mode) undone.Left.push_back(path);
        continue;
      case Verdict::Leave:
        undone.Left.push_back(path);
        left.insert(place);
        continue;
      case Verdict::Undo:
        break;
    }
    if (is->Kind == "folder") {
      madeFolders.push_back(path);
      continue;
    }
    base::Error err = undoFile(entry.Backup + place, path, was, *is);
    if (base::Is(err, ErrChangedMeanwhile))
      undone.Left.push_back(path);
    else if (err)
      notUndone(path, err);
  }
  // Deepest first, so that a folder is empty by the time it is removed.
  for (auto folder = madeFolders.rbegin(); folder != madeFolders.rend(); ++folder)
    if (base::Error err = removeMadeFolder(*folder)) notUndone(*folder, err);
  return undone;
}

}  // namespace mcpserve
