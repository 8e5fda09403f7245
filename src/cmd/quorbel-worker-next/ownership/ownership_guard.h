// The agent factory behind the ownership manifest: no new agent is opened while the
// manifest that would list its processes cannot be kept current.
#pragma once

#include <memory>

#include "workercore/agent_factory.h"

namespace cmd {

class nativeOwnership;

class ownershipGuardedAgents final : public workercore::AgentFactory {
 public:
  ownershipGuardedAgents(std::shared_ptr<workercore::AgentFactory> agents,
                         std::shared_ptr<nativeOwnership> ownership);

  // Opens through the wrapped factory while the manifest is current; otherwise fails
  // without starting anything, with a failure that wraps
  // workercore::ErrAgentSetupRejected and "native ownership manifest is not current:
  // %w" (the maintainer's failure). Safe from any thread.
  base::Result<std::shared_ptr<workercore::Session>> Open(const base::Context& ctx,
                                                          const workercore::Turn& turn) override;

 private:
  const std::shared_ptr<workercore::AgentFactory> agents_;
  const std::shared_ptr<nativeOwnership> ownership_;
};

}  // namespace cmd
