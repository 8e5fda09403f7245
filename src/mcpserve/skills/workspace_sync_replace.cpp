#include "mcpserve/skills/workspace_sync_replace.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sprintf.h"
#include "base/system/os_error.h"
#include "mcpserve/files/change_witness.h"
#include "mcpserve/files/safe_paths.h"
#include "mcpserve/files/safe_paths_internal.h"
#include "mcpserve/skills/workspace_sync_backup.h"
#include "mcpserve/skills/workspace_sync_contents.h"
#include "mcpserve/skills/workspace_sync_ledger.h"
#include "mcpserve/skills/workspace_sync_writes.h"

namespace mcpserve {
namespace {

using entriesByPlace = std::map<std::string, const workspaceSyncBackupEntry*>;

// Why an entry in the way is kept.
base::Error keptInTheWay(const EntryOfAnotherKind& inTheWay, const std::string& why) {
  return base::Errorf("%s stands where the Skill needs a %s, and is kept: %s", inTheWay.Path,
                      inTheWay.WantsFolder ? "folder" : "file", why);
}

// The backup of the path that holds `path`, whose entries name what was there when the
// synchronisation began; null when none holds it.
const workspaceSyncSnapshot* backupHolding(const workspaceSyncTransaction& transaction,
                                           const std::string& path) {
  for (const workspaceSyncSnapshot& entry : transaction.entries())
    if (entry.Exists && isAtOrBelow(path, entry.Path)) return &entry;
  return nullptr;
}

// Whether an earlier synchronisation wrote the entry `found` at `path` as it is.
base::Result<bool> earlierSyncWrote(const workspaceSyncLedger& ledger, const std::string& path,
                                    const workspaceSyncBackupEntry& found) {
  if (found.Kind == "file") return ledger.wroteFile(path, found);
  if (found.Kind != "folder") return false;
  LookedAtEntry looked = TRY(lookAtPath(path, CreateFolders::No));
  if (!looked.entry) return false;
  auto folder = TRY(lookAtFolder(looked.entry->folder.fd.Get(), looked.entry->name, path));
  return folder && ledger.madeFolder(path, *folder);
}

bool sameAsBackedUp(const workspaceSyncBackupEntry* backed, const workspaceSyncBackupEntry& found) {
  return backed && backed->Kind == found.Kind && backed->Mode == found.Mode &&
         backed->Size == found.Size && backed->SHA256 == found.SHA256;
}

// Why the entry at the refused path, listed as `now`, is not the earlier synchronisations'
// to replace; "" when it is, every entry in it written by one of them and as backed up.
base::Result<std::string> whyNotReplaceable(const workspaceSyncLedger& ledger,
                                            const workspaceSyncSnapshot& backup,
                                            const std::string& path,
                                            const std::vector<workspaceSyncBackupEntry>& now) {
  entriesByPlace backed = backupEntriesByPlace(backup.Contents);
  std::string below = path.substr(backup.Path.size());
  entriesByPlace found = backupEntriesByPlace(now);
  for (const auto& [place, entry] : found) {
    std::string at = path + place;
    if (!TRY(earlierSyncWrote(ledger, at, *entry)))
      return base::Sprintf("no earlier synchronization wrote %s as it is now",
                           place.empty() ? "it" : at);
    auto was = backed.find(below + place);
    if (!sameAsBackedUp(was == backed.end() ? nullptr : was->second, *entry))
      return std::string("it changed since the backups were taken");
  }
  // What was backed up below it and is gone since would come back with the rest. Places
  // that begin with its own lie together in byte order.
  for (auto was = backed.lower_bound(below); was != backed.end() && was->first.starts_with(below);
       ++was)
    if (isAtOrBelow(backup.Path + was->first, path) &&
        !found.contains(was->first.substr(below.size())))
      return std::string("it changed since the backups were taken");
  return std::string();
}

// Removes what was judged replaceable, what a folder holds before the folder: each file
// only while it still holds what it was judged by, each folder only once empty, so that
// what the user adds or changes meanwhile stops the removal, and the failure names it.
base::Error removeJudged(const std::string& path,
                         const std::vector<workspaceSyncBackupEntry>& now) {
  entriesByPlace found = backupEntriesByPlace(now);
  // In reverse byte order what a folder holds comes before the folder.
  for (auto place = found.rbegin(); place != found.rend(); ++place) {
    std::string at = path + place->first;
    const workspaceSyncBackupEntry& entry = *place->second;
    LookedAtEntry looked = TRY(lookAtPath(at, CreateFolders::No));
    if (!looked.entry) return base::Errorf("remove %s: its folder is gone", at);
    const SafeEntry& target = *looked.entry;
    if (entry.Kind == "folder") {
      if (::unlinkat(target.folder.fd.Get(), target.name.c_str(), AT_REMOVEDIR) != 0)
        return base::PathError("remove", at, errno);
      continue;
    }
    if (!TRY(holdsRecordedFile(target.folder, target.name, entry)))
      return base::Errorf("remove %s: it changed while it was removed", at);
    if (::unlinkat(target.folder.fd.Get(), target.name.c_str(), 0) != 0)
      return base::PathError("unlink", at, errno);
  }
  return nullptr;
}

}  // namespace

base::Result<bool> replaceEarlierSyncEntry(workspaceSyncTransaction& transaction,
                                           const workspaceSyncLedger& ledger,
                                           const base::Error& refusal) {
  const auto* inTheWay = base::As<EntryOfAnotherKind>(refusal);
  if (!inTheWay) return false;
  const std::string& path = inTheWay->Path;
  const std::vector<workspaceSyncWrite>& listed = transaction.changes().listed();
  if (std::any_of(listed.begin(), listed.end(),
                  [&](const workspaceSyncWrite& change) { return isAtOrBelow(change.Path, path); }))
    return false;
  const workspaceSyncSnapshot* backup = backupHolding(transaction, path);
  if (!backup)
    return base::Fail(keptInTheWay(*inTheWay, "it lies outside what the synchronization backs up"));
  std::vector<workspaceSyncBackupEntry> now = TRY(listBackup(path));
  std::string why = TRY(whyNotReplaceable(ledger, *backup, path, now));
  if (!why.empty()) return base::Fail(keptInTheWay(*inTheWay, why));
  TRY(transaction.changes().WillRemove(path));
  TRY(removeJudged(path, now));
  return true;
}

}  // namespace mcpserve
