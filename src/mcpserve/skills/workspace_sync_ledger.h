// What project-local synchronisations wrote into the work directory and left there: each
// file with its bytes and permission bits, each folder with which folder it is. Kept beside
// their lock, so that a later synchronisation can tell an entry an earlier one wrote, and
// nobody changed since, from one the user made or changed.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "mcpserve/files/change_witness.h"
#include "mcpserve/skills/workspace_sync_writes.h"

namespace mcpserve {

struct workspaceSyncBackupEntry;

// Read once per synchronisation and written when it succeeds, and when a restore of one
// puts back a folder, under the synchronisation's lock. Every state an earlier
// synchronisation wrote at a path is kept (a later one, killed before it finished, may have
// been undone back to it), oldest dropped first once the ledger would outgrow
// kWorkspaceSyncWritesLimit.
class workspaceSyncLedger {
 public:
  // The ledger at `path`. One that is missing, or cannot be read as a ledger, knows of no
  // entry: everything is then taken to be the user's, which is never wrong, only cautious;
  // the next successful synchronisation writes it anew.
  static workspaceSyncLedger Load(std::string path);

  // Whether an earlier synchronisation wrote a file at `path` holding the bytes and
  // permission bits `found` has.
  bool wroteFile(const std::string& path, const workspaceSyncBackupEntry& found) const;
  // Whether an earlier synchronisation made the folder `found` at `path`.
  bool madeFolder(const std::string& path, const MadeFolder& found) const;

  // Writes the ledger with what `listed` (one synchronisation's changes, in their order)
  // wrote added: its files and its identified folders. Fails with the write's failure, the
  // ledger then as it was.
  base::Error Save(const std::vector<workspaceSyncWrite>& listed) const;

  // Adds the folder `made` at `path` and writes the ledger at once: a folder a restore puts
  // back where a synchronisation had removed one (which it does only to what earlier ones
  // wrote), told before it is moved into place. So it stays the synchronisations' own
  // although it is a new folder, and a kill right after its making still finds it theirs.
  // Fails with the write's failure, the ledger on disk then as it was.
  base::Error NotePutBackFolder(const std::string& path, const MadeFolder& made);

 private:
  explicit workspaceSyncLedger(std::string path) : path_(std::move(path)) {}
  base::Error write(std::vector<workspaceSyncWrite> entries) const;

  std::string path_;
  std::vector<workspaceSyncWrite> written_;  // Oldest first.
};

}  // namespace mcpserve
