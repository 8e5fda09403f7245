// Opens agent sessions. The agent drivers implement it; the ownership guard wraps it.
#pragma once

#include <memory>

#include "base/result.h"

namespace base {
class Context;
}

namespace workercore {

class Session;
struct Turn;

class AgentFactory {
 public:
  virtual ~AgentFactory() = default;
  // Starts the agent for the turn and, unless it is a prewarm, hands over the turn's
  // prompt before returning. The context bounds the opening only. A failure that
  // wraps ErrAgentSetupRejected means the prompt never reached an agent; after any
  // other failure the agent's state is unknown.
  virtual base::Result<std::shared_ptr<Session>> Open(const base::Context& ctx,
                                                      const Turn& turn) = 0;
};

}  // namespace workercore
