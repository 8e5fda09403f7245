// One live agent session, opened by an AgentFactory for a Turn.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"

namespace base {
class Context;
template <class T>
class Chan;
}  // namespace base

namespace workercore {

struct NativeReceipt;
struct Result;

// Implementations are driven by one session-loop thread, but Stop may come from
// another thread while a Send or a result wait is in progress, so all four
// operations must be safe to call concurrently.
class Session {
 public:
  virtual ~Session() = default;

  // Ends the session and releases the agent; called once, after Stop or when the
  // session ended by itself. Its failure is only logged. Never waits for the results
  // to be read: what the driver already read from the agent is still handed on through
  // Results() afterwards, without waiting on the agent, and then the queue is closed.
  virtual base::Error Close() = 0;
  // The session's results in order, the same queue on every call; the caller only
  // receives. Each turn ends with a result without an event. The queue is closed
  // when the agent's result stream ends, and after a Close once everything held was
  // handed on.
  virtual std::shared_ptr<base::Chan<workercore::Result>> Results() = 0;
  // Delivers a further input to the running agent and returns its agent-side
  // identity. After a failure the input may or may not have reached the agent.
  virtual base::Result<NativeReceipt> Send(const base::Context& ctx, const std::string& commandID,
                                           const std::string& prompt) = 0;
  // Interrupts and stops the agent. Fails with ErrTurnAlreadyOver when the running
  // turn had already ended by itself before its end was taken from Results(); a driver
  // still making that end's result from what the agent writes after it (a late reply)
  // returns once it is queued, or as ctx ends, so that a Close after the stop cuts
  // nothing of it.
  virtual base::Error Stop(const base::Context& ctx) = 0;
};

}  // namespace workercore
