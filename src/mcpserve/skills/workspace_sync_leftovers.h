// Backups a project-local synchronisation could not remove within its call's time: each
// named by its record, set aside beside the synchronisation's own so that the next one does
// not replace it, and removed after the call, holding neither its answer nor the lock.
#pragma once

#include <string>

#include "base/error.h"

namespace base {
class Context;
}

namespace mcpserve {

// Sets the record at `recordPath`, which names backups only to remove, aside as
// "<record name>.leftover-<n>" beside it, where the next synchronisation's record cannot
// replace it; a record set aside so already stays as it is. Fails with the walk's, the
// link's or the removal's failure, and the record then stays where it was (after a failed
// removal, under both names, each naming the same backups to remove).
base::Error setAsideLeftoverWorkspaceSyncBackups(const std::string& recordPath);

// Whether records of leftover backups lie beside `recordPath`. A folder that cannot be
// listed holds none.
bool hasLeftoverWorkspaceSyncBackups(const std::string& recordPath);

// Removes the backups that each record set aside beside `recordPath` names, then that
// record, as workspaceSyncTransaction::discard() removes its own: only a backup folder of
// the synchronisation's kind that is still the private folder it made, never through a
// link. A record another thread or process is working on (it holds the record's flock) is
// skipped, and so is one that cannot be read as a record naming backups only to remove
// (it stays for the user). Stops once `ctx` ends, the rest staying named for a later call.
// Blocks on the file system. Gives the first failure, having gone on past it.
base::Error removeLeftoverWorkspaceSyncBackups(const base::Context& ctx,
                                               const std::string& recordPath);

}  // namespace mcpserve
