// The agent factory: opens one agent session per turn, choosing the driver by the
// turn's tool.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "nativeagent/config.h"
#include "workercore/agent_factory.h"

namespace nativeagent {

// Stateless after construction: one factory serves every turn, from any thread.
class Factory final : public workercore::AgentFactory {
 public:
  explicit Factory(Config config) : config_(std::move(config)) {}

  // Opens the driver of the turn's tool (trimmed, lower-cased). An unknown tool
  // fails with "unsupported agent tool %q" naming it as the turn carries it. On
  // success the agent runs and the turn's prompt has been handed to it; a failure
  // wrapping ErrAgentSetupRejected means the prompt never reached an agent. Every wait
  // of the session's own runs under ctx for the session's life.
  base::Result<std::shared_ptr<workercore::Session>> Open(const base::Context& ctx,
                                                          const workercore::Turn& turn) override;

  // The environment an agent process of this turn gets.
  std::vector<std::string> environment(const workercore::Turn& turn) const;

 private:
  base::Result<std::shared_ptr<workercore::Session>> openClaude(const base::Context& ctx,
                                                                const workercore::Turn& turn) const;
  base::Result<std::shared_ptr<workercore::Session>> openCodexSession(
      const base::Context& ctx, const workercore::Turn& turn) const;
  base::Result<std::shared_ptr<workercore::Session>> openCursorSession(
      const base::Context& ctx, const workercore::Turn& turn) const;
  base::Result<std::shared_ptr<workercore::Session>> openACPSession(
      const base::Context& ctx, const workercore::Turn& turn) const;
  std::string executable(const std::string& tool) const;

  const Config config_;
};

// A factory holding a copy of config; checks nothing.
Factory New(Config config);

}  // namespace nativeagent
