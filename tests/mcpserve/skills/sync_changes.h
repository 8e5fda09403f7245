// Changing the work directory as a project-local synchronisation does, for tests that stand
// in for one: every change goes through the link-refusing writers and is listed in the
// synchronisation's transaction before it is made, as the synchronisation's own are.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include <gtest/gtest.h>

#include "mcpserve/files/change_witness.h"
#include "mcpserve/files/safe_paths.h"
#include "mcpserve/files/safe_write.h"
#include "mcpserve/skills/workspace_sync_backup.h"

namespace mcpservetest {

// Runs `change` as the synchronisation whose backups `transaction` holds.
inline void AsTheSync(mcpserve::workspaceSyncTransaction& transaction,
                      const std::function<void()>& change) {
  mcpserve::ScopedChangeWitness listed(transaction.changes());
  change();
}

// Writes `text` to `path` as the synchronisation's writers do: 0600, missing folders made.
inline void SyncWrite(const std::filesystem::path& path, std::string_view text) {
  base::Error err = mcpserve::safeWriteFile(path.string(), text, 0600);
  EXPECT_FALSE(err) << err.message();
}

// Makes the folder `path` and its missing parents as the synchronisation's writers do.
inline void SyncMakeFolder(const std::filesystem::path& path) {
  base::Error err = mcpserve::ensureSafeDirectory(path.string());
  EXPECT_FALSE(err) << err.message();
}

}  // namespace mcpservetest
