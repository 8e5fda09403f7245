/*
 * Wraps an agent factory so that each Open first asks the shared nativeOwnership for its failure.
 * A non-null failure rejects the turn before the wrapped factory is reached, keeping
 * ErrAgentSetupRejected matchable through the join. Otherwise the call passes straight through.
 */
#include "cmd/quorbel-worker-next/ownership/ownership_guard.h"

#include <utility>

#include "base/sprintf.h"
#include "cmd/quorbel-worker-next/ownership/native_ownership.h"
#include "workercore/errors.h"

namespace cmd {

ownershipGuardedAgents::ownershipGuardedAgents(std::shared_ptr<workercore::AgentFactory> agents,
                                               std::shared_ptr<nativeOwnership> ownership)
    : agents_(std::move(agents)), ownership_(std::move(ownership)) {}

base::Result<std::shared_ptr<workercore::Session>> ownershipGuardedAgents::Open(
    const base::Context& ctx, const workercore::Turn& turn) {
  if (base::Error failure = ownership_->Failure())
    return base::Fail(
        base::Join(workercore::ErrAgentSetupRejected,
                   base::Errorf("native ownership manifest is not current: %w", failure)));
  return agents_->Open(ctx, turn);
}

}  // namespace cmd
