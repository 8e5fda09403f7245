// Putting one backed-up path of a project-local synchronisation back by undoing only that
// synchronisation's own changes, as its list of changes names them: what anyone else
// changed or made there since the backup was taken is kept as it is found.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace mcpserve {

struct MadeFolder;
struct workspaceSyncSnapshot;
struct workspaceSyncWrite;

// Told of each folder a restore puts back where the synchronisation had removed one, before
// it is moved to `path`, with the permission bits it is then given: the synchronisations'
// record of what they wrote (workspace_sync_ledger.h) keeps it theirs. Its failure is
// dropped: the folder is put back all the same, and later synchronisations take it for the
// user's, which is only cautious.
using workspaceSyncFolderPutBack =
    std::function<base::Error(const std::string& path, const MadeFolder& folder)>;

// What undoing the changes below one backed-up path came to.
struct workspaceSyncUndone {
  // Entries kept as found because the synchronisation did not make them so: changed,
  // made, removed or put in another kind's place since the backup, a folder it made that was
  // replaced or had its bits changed since (below a kept folder or another kind's entry,
  // only that one is named). Their backups are all that is left of what they held.
  std::vector<std::string> Left{};
  // "<path> was not restored: <why>" for each change of the synchronisation that could not
  // be undone (something in the way that cannot be changed).
  std::vector<std::string> NotUndone{};
};

// Compares what `entry.Path` holds now, entry by entry, with its backup's record and with
// `writes`, the synchronisation's changes in the order made, and undoes each entry that
// holds what the synchronisation wrote there (a file with the bytes and permission bits
// written, a folder it made that is still that very folder, a temporary file or folder a
// kill left beside what it wrote, made or put back): such a file gets its backed-up bytes
// and bits back, or is removed when there was none; a folder it made goes once it is empty.
// What it removed to put an entry of another kind in its place is put back from the backup
// once that entry is undone, each folder of it made under a temporary name and told to
// `putBack` (when set) before it is moved into place. Each file is checked again just
// before it is replaced or removed, each folder before it is removed. Every other entry
// that differs from its backup is left. With no list of changes (null `writes`: a record
// from before they were listed) every entry that differs from its backup is left. The
// backups must have been checked against their record before. Blocks on the file system;
// never follows a link.
workspaceSyncUndone undoWorkspaceSyncChanges(const workspaceSyncSnapshot& entry,
                                             const std::vector<workspaceSyncWrite>* writes,
                                             const workspaceSyncFolderPutBack& putBack);

}  // namespace mcpserve
