/*
 * Swaps two directory entries in one step using the platform's atomic swap call, with each entry
 * named relative to a held folder descriptor. A nonzero return becomes a path error that names
 * both paths and carries errno.
 */
#include "mcpserve/skills/workspace_sync_exchange.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

#include "base/system/os_error.h"

namespace mcpserve {
namespace {

int exchangeEntries(int firstFolder, const char* firstName, int secondFolder,
                    const char* secondName) {
#if defined(__linux__)
  return ::renameat2(firstFolder, firstName, secondFolder, secondName, RENAME_EXCHANGE);
#elif defined(__APPLE__)
  return ::renameatx_np(firstFolder, firstName, secondFolder, secondName, RENAME_SWAP);
#else
  // Other platforms have no swap call, so setting ENOSYS lets the caller report it through errno
  // like any other failure, with nothing moved.
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace

base::Error exchangeWorkspaceSyncPaths(int firstFolder, const std::string& firstName,
                                       const std::string& firstPath, int secondFolder,
                                       const std::string& secondName,
                                       const std::string& secondPath) {
  if (exchangeEntries(firstFolder, firstName.c_str(), secondFolder, secondName.c_str()) != 0)
    return base::PathError("exchange", firstPath + " " + secondPath, errno);
  return nullptr;
}

}  // namespace mcpserve
