// The platform operations the store goes through. Its rules call these slots, never
// the platform directly, so a start-up or a test can put in another implementation
// (tests running as root stand in another effective user here).
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "base/error.h"

namespace store {

struct Operations {
  // The full flush of an open file's data and metadata; name is for failure texts.
  std::function<base::Error(int fd, const std::string& name)> SyncFile{};
  std::function<uid_t()> EffectiveUID{};
  // A plain fsync through the descriptor.
  std::function<base::Error(int fd)> SyncDescriptor{};
  // Makes a folder's entries durable; by default syncDirectory.
  std::function<base::Error(const std::string& dir)> SyncDirectory{};
};

// The platform's operations.
Operations DefaultOperations();

// The process-wide slots, holding DefaultOperations() until replaced. Replace them
// at start-up (or around a test), never while a store operation may be running.
Operations& Ops();

}  // namespace store
