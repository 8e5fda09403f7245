// Making way for a Skill's file or folder where an earlier project-local synchronisation
// left an entry of the other kind (a file where the Skill now has a folder, a folder where
// it now has a file): such an entry, unchanged since, is the synchronisations' own to
// replace; anything the user made or changed there is kept.
#pragma once

#include "base/error.h"
#include "base/result.h"

namespace mcpserve {

class workspaceSyncLedger;
class workspaceSyncTransaction;

// When `refusal` is a writer's EntryOfAnotherKind (safe_paths.h) for an entry that an
// earlier synchronisation wrote, with everything in it, unchanged since (as `ledger` knows
// it, and as `transaction` backed it up), and that this synchronisation did not write:
// lists the removal among the transaction's changes, so that a rollback or a recovery puts
// the entry back from its backup, and removes it, so that the writer can go on. Gives true
// then; false when `refusal` is no such failure or this synchronisation wrote there (its
// own sources clash). Fails, the entry kept, with "<path> stands where the Skill needs a
// <folder|file>, and is kept: no earlier synchronization wrote <it|entry> as it is now"
// (or "... it changed since the backups were taken"), or with a failure to list or remove
// it. Must run on the thread the synchronisation writes on.
base::Result<bool> replaceEarlierSyncEntry(workspaceSyncTransaction& transaction,
                                           const workspaceSyncLedger& ledger,
                                           const base::Error& refusal);

}  // namespace mcpserve
