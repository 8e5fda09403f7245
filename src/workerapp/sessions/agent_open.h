// Opening an agent within a deadline, so that a silent agent fails its start instead of
// holding the polling thread.
#pragma once

#include <chrono>
#include <memory>

#include "base/result.h"

namespace base {
class Context;
}
namespace workercore {
class AgentFactory;
class Session;
struct Turn;
}  // namespace workercore

namespace workerapp {

// Opens the turn's agent under a child of ctx that is cut, with ErrAgentOpenDeadline as
// its cause, when the open has not returned within `limit`. The session keeps that child
// for its life (it ends with ctx). An open that returns after the cut fails with
// ErrAgentOpenDeadline wrapping whatever the factory said, and a session it opened
// nonetheless is closed first. Blocks for the open, at most `limit` plus the
// time the factory takes to give up once cut.
base::Result<std::shared_ptr<workercore::Session>> openWithinDeadline(
    workercore::AgentFactory& agents, const base::Context& ctx, const workercore::Turn& turn,
    std::chrono::nanoseconds limit);

}  // namespace workerapp
