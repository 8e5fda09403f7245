// An optional second face of the backend: the poll that also claims ownership of the
// sessions being drained. The runtime finds it with dynamic_cast on its Backend.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace base {
class Context;
}

namespace workercore {

struct Command;

class OwnershipClaimBackend {
 public:
  virtual ~OwnershipClaimBackend() = default;
  // As Backend::Poll, also naming the sessions whose ownership the worker claims.
  virtual base::Result<std::vector<Command>> PollWithOwnershipClaims(
      const base::Context& ctx, const std::string& workerID,
      const std::vector<std::string>& liveSessionIDs,
      const std::vector<std::string>& claimedSessionIDs) = 0;
};

}  // namespace workercore
