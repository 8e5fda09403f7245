// Swapping two directory entries in one step, so a runtime Skill root being turned into a
// pointer is never missing or half moved.
#pragma once

#include <string>

#include "base/error.h"

namespace mcpserve {

// Exchanges the entry `firstName` in the held folder `firstFolder` with `secondName` in
// `secondFolder` atomically (renameat2 with RENAME_EXCHANGE on Linux, renameatx_np with
// RENAME_SWAP on macOS). Both must exist. Fails with "exchange <firstPath> <secondPath>:
// <reason>"; on failure neither entry has moved.
base::Error exchangeWorkspaceSyncPaths(int firstFolder, const std::string& firstName,
                                       const std::string& firstPath, int secondFolder,
                                       const std::string& secondName,
                                       const std::string& secondPath);

}  // namespace mcpserve
