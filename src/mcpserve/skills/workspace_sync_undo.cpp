#include "mcpserve/skills/workspace_sync_undo.h"

#include <fcntl.h>
#include <sys/stat.h>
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
#include "mcpserve/files/change_witness.h"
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
using writesAt = std::vector<const workspaceSyncWrite*>;

// A file that no longer holds what it held when it was judged, or a place taken since:
// someone is working there, so it is theirs.
const base::Error ErrChangedMeanwhile = base::Sentinel("changed while it was restored");

// The place of the folder holding `place`: "/a" for "/a/b", "" for "/a".
std::string parentPlace(std::string_view place) {
  std::size_t slash = place.rfind('/');
  return std::string(place.substr(0, slash == std::string_view::npos ? 0 : slash));
}

// Whether `place` is one of `places` or lies below one.
bool atOrBelow(const std::string& place, const std::set<std::string>& places) {
  for (std::string up = place;; up = parentPlace(up)) {
    if (places.contains(up)) return true;
    if (up.empty()) return false;
  }
}

// Whether `place` lies below a place that was left (its entries are the user's too).
bool insideLeft(const std::string& place, const std::set<std::string>& left) {
  return !place.empty() && atOrBelow(parentPlace(place), left);
}

// What the synchronisation wrote below one backed-up path: its changes by place, the
// places of the folders it wrote files into (where a write killed mid-way leaves its
// temporary file) and made folders in or removed entries from (where a kill leaves the
// temporary folder one is made or put back under), and the places of what it removed.
struct writtenBelow {
  std::map<std::string, writesAt> at;
  std::set<std::string> filesIn;
  std::set<std::string> foldersIn;
  std::set<std::string> removed;
};

writtenBelow writesBelow(const std::string& path, const std::vector<workspaceSyncWrite>& writes) {
  writtenBelow written;
  for (const workspaceSyncWrite& write : writes) {
    if (!isAtOrBelow(write.Path, path)) continue;
    std::string place = write.Path.substr(path.size());
    if (write.Kind == "file") written.filesIn.insert(parentPlace(place));
    if (write.Kind == "folder") written.foldersIn.insert(parentPlace(place));
    if (write.Kind == "removed") {
      written.removed.insert(place);
      written.foldersIn.insert(parentPlace(place));
    }
    written.at[place].push_back(&write);
  }
  return written;
}

const workspaceSyncBackupEntry* at(const entriesByPlace& entries, const std::string& place) {
  auto found = entries.find(place);
  return found == entries.end() ? nullptr : found->second;
}

// Unchanged: as backed up. Undo: the synchronisation made it so. Leave: someone else did.
// PutBack: the synchronisation removed it, and its place is free.
enum class Verdict { Unchanged, Undo, Leave, PutBack };

// Whether the synchronisation wrote a file holding just what `found` holds.
bool wroteFile(const writesAt& writes, const workspaceSyncBackupEntry& found) {
  for (const workspaceSyncWrite* write : writes)
    if (write->Kind == "file" && write->Size == found.Size && write->SHA256 == found.SHA256 &&
        (write->Mode & 0777) == found.Mode)
      return true;
  return false;
}

// Whether the folder at `path` is one the synchronisation listed as made there, as its
// listing identifies it. A folder listed without that (by a synchronisation from before
// folders were identified, or one killed between making a folder in place and identifying
// it) cannot be told from one the user made there since, and is taken to be theirs.
bool isFolderItMade(const writesAt& writes, const std::string& path) {
  auto looked = lookAtPath(path, CreateFolders::No);
  if (!looked || !looked->entry) return false;
  auto found = lookAtFolder(looked->entry->folder.fd.Get(), looked->entry->name, path);
  if (!found || !*found) return false;
  for (const workspaceSyncWrite* write : writes)
    if (write->identifiesFolder() && isMadeFolder(write->madeFolder(), **found)) return true;
  return false;
}

// Whether `found` is the temporary folder a folder was made under, left by a kill before it
// was moved into place: only a folder the synchronisation was about to make there, or a
// restore to put back there or below, is made so.
bool madeFolderLeftAside(const std::string& place, const workspaceSyncBackupEntry& found,
                         const writtenBelow& written) {
  if (!isFolderTemporaryName(found.Name)) return false;
  std::string parent = parentPlace(place);
  return written.foldersIn.contains(parent) || atOrBelow(parent, written.removed);
}

// Whether `found` is the temporary file a file was written through, left by a kill before
// it was moved into place: only in a folder the synchronisation wrote a file into, made a
// folder in or removed an entry from, or below what it removed, does it or a restore
// putting back what it removed write one.
bool fileWriteLeftAside(const std::string& place, const workspaceSyncBackupEntry& found,
                        const writtenBelow& written) {
  if (!isSafeWriteTemporaryName(found.Name)) return false;
  std::string parent = parentPlace(place);
  return written.filesIn.contains(parent) || written.foldersIn.contains(parent) ||
         atOrBelow(parent, written.removed);
}

// Whether the entry at `place` (`found` now at `path`, `backed` in the backup; either may
// be missing) is as it was backed up, holds what the synchronisation made it hold, was
// removed by it, or was changed by someone else. Below what the synchronisation removed
// (`replaced`), an entry is judged as one written where nothing was.
Verdict judge(const std::string& place, const std::string& path,
              const workspaceSyncBackupEntry* backed, const workspaceSyncBackupEntry* found,
              const writtenBelow* written, bool replaced) {
  if (backed && found && backed->Kind == found->Kind) {
    if (found->Kind == "folder") return Verdict::Unchanged;
    if (found->Kind == "file" && backed->Size == found->Size && backed->SHA256 == found->SHA256 &&
        backed->Mode == found->Mode)
      return Verdict::Unchanged;
  }
  if (replaced) {
    if (!found) return Verdict::PutBack;
    backed = nullptr;
  }
  if (!written || !found) return Verdict::Leave;
  static const writesAt kNone;
  auto listed = written->at.find(place);
  const writesAt& writes = listed == written->at.end() ? kNone : listed->second;
  if (found->Kind == "file" && (!backed || backed->Kind == "file")) {
    if (wroteFile(writes, *found)) return Verdict::Undo;
    if (!backed && fileWriteLeftAside(place, *found, *written)) return Verdict::Undo;
  }
  if (found->Kind == "folder" && !backed &&
      (madeFolderLeftAside(place, *found, *written) || isFolderItMade(writes, path)))
    return Verdict::Undo;
  return Verdict::Leave;
}

// What `path` holds now; nothing when it is missing.
base::Result<std::vector<workspaceSyncBackupEntry>> listNow(const std::string& path) {
  LookedAtEntry looked = TRY(lookAtPath(path, CreateFolders::No));
  if (looked.kind == EntryKind::Absent) return std::vector<workspaceSyncBackupEntry>();
  return listBackup(path);
}

// The bytes `backup` holds, checked against its record.
base::Result<std::string> readBackedUp(const std::string& backup,
                                       const workspaceSyncBackupEntry& backed) {
  auto original = TRY(readSafeFile(backup, kWorkspaceSyncCopyLimit));
  if (!original || base::SHA256Hex(*original) != backed.SHA256)
    return base::Fail(base::Errorf("its backup %s has changed", backup));
  return std::move(*original);
}

// Gives the file the synchronisation wrote at `path` its backed-up bytes and bits back from
// `backup`, or removes it when nothing was there (`backed` null).
base::Error undoFile(const std::string& backup, const std::string& path,
                     const workspaceSyncBackupEntry* backed,
                     const workspaceSyncBackupEntry& found) {
  std::optional<std::string> original;
  if (backed) original = TRY(readBackedUp(backup, *backed));
  LookedAtEntry looked = TRY(lookAtPath(path, CreateFolders::No));
  if (!looked.entry || !TRY(holdsRecordedFile(looked.entry->folder, looked.entry->name, found)))
    return ErrChangedMeanwhile;
  const SafeEntry& entry = *looked.entry;
  if (original) return safeWriteFileIn(entry.folder, entry.name, *original, backed->Mode);
  if (::unlinkat(entry.folder.fd.Get(), entry.name.c_str(), 0) != 0 && errno != ENOENT)
    return base::PathError("unlink", path, errno);
  return nullptr;
}

// A folder the synchronisation made, to be removed once what it wrote into it is gone.
struct madeHere {
  std::string path;
  const writesAt* writes = nullptr;  // Its listings; null for a temporary folder.
};

// Removes the folder the synchronisation made at `path` unless something is in it: what is
// there is someone else's, or a change that could not be undone (named on its own). A
// folder that is no longer the one it made is ErrChangedMeanwhile.
base::Error removeMadeFolder(const madeHere& made) {
  LookedAtEntry looked = TRY(lookAtPath(made.path, CreateFolders::No));
  if (looked.kind != EntryKind::Folder) return nullptr;
  if (made.writes && !isFolderItMade(*made.writes, made.path)) return ErrChangedMeanwhile;
  const SafeEntry& entry = *looked.entry;
  if (::unlinkat(entry.folder.fd.Get(), entry.name.c_str(), AT_REMOVEDIR) == 0) return nullptr;
  if (errno == ENOENT || errno == ENOTEMPTY || errno == EEXIST) return nullptr;
  return base::PathError("rmdir", made.path, errno);
}

// Puts the entry the synchronisation removed from `path` back from `backup`, as it was
// backed up: a folder private until putBackFolderModes gives it its bits, and told of
// through `told` before it is in place. Something at `path` now is ErrChangedMeanwhile.
base::Error putBack(const std::string& backup, const std::string& path,
                    const workspaceSyncBackupEntry& backed,
                    const workspaceSyncFolderPutBack& told) {
  std::optional<std::string> original;
  if (backed.Kind == "file") original = TRY(readBackedUp(backup, backed));
  LookedAtEntry looked = TRY(lookAtPath(path, CreateFolders::No));
  if (!looked.entry) return base::Errorf("the folder it was in is missing");
  if (looked.kind != EntryKind::Absent) return ErrChangedMeanwhile;
  const SafeEntry& entry = *looked.entry;
  if (original) return safeWriteFileIn(entry.folder, entry.name, *original, backed.Mode);
  bool placed = TRY(placeNewFolder(entry.folder.fd.Get(), entry.name, path, [&](MadeFolder folder) {
    folder.Mode = backed.Mode;
    // A folder that cannot be told of is still better put back: it is then only taken
    // for the user's by later synchronisations, which keep it.
    if (told) (void)told(path, folder);
    return base::Error();
  }));
  return placed ? nullptr : ErrChangedMeanwhile;
}

base::Error putBackFolderMode(const std::string& path, mode_t mode) {
  LookedAtEntry looked = TRY(lookAtPath(path, CreateFolders::No));
  if (looked.kind != EntryKind::Folder) return ErrChangedMeanwhile;
  const SafeEntry& entry = *looked.entry;
  if (::fchmodat(entry.folder.fd.Get(), entry.name.c_str(), mode, 0) != 0)
    return base::PathError("chmod", path, errno);
  return nullptr;
}

// Undoing one backed-up path's changes, place by place.
class undoing {
 public:
  undoing(const workspaceSyncSnapshot& entry, const std::vector<workspaceSyncWrite>* writes,
          const workspaceSyncFolderPutBack& putBack)
      : entry_(entry), putBack_(putBack) {
    if (entry.Exists) backed_ = backupEntriesByPlace(entry.Contents);
    if (writes) written_ = writesBelow(entry.Path, *writes);
  }

  workspaceSyncUndone run() {
    auto listed = listNow(entry_.Path);
    if (!listed) {
      notUndone(entry_.Path, listed.error());
      return std::move(undone_);
    }
    entriesByPlace now = backupEntriesByPlace(*listed);
    // In byte order a folder comes before everything below it.
    std::set<std::string> places;
    for (const auto& [place, found] : now) places.insert(place);
    for (const auto& [place, found] : backed_) places.insert(place);
    for (const std::string& place : places) judgeAndUndo(place, at(now, place));
    // Deepest first, so that a folder is empty by the time it is removed.
    for (auto folder = madeFolders_.rbegin(); folder != madeFolders_.rend(); ++folder) {
      base::Error err = removeMadeFolder(*folder);
      if (base::Is(err, ErrChangedMeanwhile))
        undone_.Left.push_back(folder->path);
      else if (err)
        notUndone(folder->path, err);
    }
    putBackRemoved();
    return std::move(undone_);
  }

 private:
  void notUndone(const std::string& path, const base::Error& err) {
    undone_.NotUndone.push_back(base::Sprintf("%s was not restored: %v", path, err));
  }
  void leave(const std::string& place) {
    undone_.Left.push_back(entry_.Path + place);
    left_.insert(place);
  }

  void judgeAndUndo(const std::string& place, const workspaceSyncBackupEntry* is) {
    if (insideLeft(place, left_)) return;
    const workspaceSyncBackupEntry* was = at(backed_, place);
    std::string path = entry_.Path + place;
    bool replaced = written_ && atOrBelow(place, written_->removed);
    switch (judge(place, path, was, is, written_ ? &*written_ : nullptr, replaced)) {
      case Verdict::Unchanged:
        // The synchronisation never changes a folder's bits: someone else did.
        if (is->Kind == "folder" && is->Mode != was->Mode) undone_.Left.push_back(path);
        return;
      case Verdict::Leave:
        leave(place);
        return;
      case Verdict::PutBack:
        removed_.push_back(place);
        return;
      case Verdict::Undo:
        break;
    }
    // What the synchronisation put where it removed something goes first; then that is
    // put back.
    if (replaced && was) removed_.push_back(place);
    if (is->Kind == "folder") {
      auto listed = written_->at.find(place);
      bool temporary = listed == written_->at.end() || madeFolderLeftAside(place, *is, *written_);
      madeFolders_.push_back({path, temporary ? nullptr : &listed->second});
      return;
    }
    base::Error err = undoFile(entry_.Backup + place, path, replaced ? nullptr : was, *is);
    if (base::Is(err, ErrChangedMeanwhile)) {
      undone_.Left.push_back(path);
      left_.insert(place);
    } else if (err) {
      notUndone(path, err);
      left_.insert(place);
    }
  }

  // Puts back what the synchronisation removed, folders before what they hold, and then
  // gives the folders their bits, deepest first, so that a read-only one still takes its
  // entries.
  void putBackRemoved() {
    std::vector<std::pair<std::string, mode_t>> folders;
    for (const std::string& place : removed_) {
      if (insideLeft(place, left_) || left_.contains(place)) continue;
      const workspaceSyncBackupEntry& was = *at(backed_, place);
      std::string path = entry_.Path + place;
      base::Error err = putBack(entry_.Backup + place, path, was, putBack_);
      if (base::Is(err, ErrChangedMeanwhile)) {
        leave(place);
      } else if (err) {
        notUndone(path, err);
        left_.insert(place);
      } else if (was.Kind == "folder") {
        folders.emplace_back(path, was.Mode);
      }
    }
    for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder)
      if (base::Error err = putBackFolderMode(folder->first, folder->second))
        notUndone(folder->first, err);
  }

  const workspaceSyncSnapshot& entry_;
  const workspaceSyncFolderPutBack& putBack_;
  entriesByPlace backed_;
  std::optional<writtenBelow> written_;
  workspaceSyncUndone undone_;
  std::set<std::string> left_;  // Places left, with all below them.
  std::vector<madeHere> madeFolders_;
  std::vector<std::string> removed_;  // Places to put back, in byte order.
};

}  // namespace

workspaceSyncUndone undoWorkspaceSyncChanges(const workspaceSyncSnapshot& entry,
                                             const std::vector<workspaceSyncWrite>* writes,
                                             const workspaceSyncFolderPutBack& putBack) {
  return undoing(entry, writes, putBack).run();
}

}  // namespace mcpserve
