// The ACP drivers' session (copilot, devin, grok, opencode): one vendor client for
// the session's life, one result waiter per prompt.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/concurrency/context.h"
#include "base/result.h"

namespace workercore {
class Session;
struct Turn;
}  // namespace workercore

namespace nativeagent {

// What the factory hands the ACP opener.
struct acpSetup {
  std::string Executable;                // Empty: the tool's program on the search path.
  std::vector<std::string> Environment;  // The turn's agent environment.
};

// Builds the client of the turn's tool (trimmed, lower-cased; one of "copilot",
// "devin", "grok", "opencode"), starts it under ctx, creates the session (or loads
// the turn's resume id) and sends the turn's prompt (a prewarm's too). Every result
// waiter waits under ctx, so ctx must last as long as the session. Failures before
// the prompt is sent are joined with workercore::ErrAgentSetupRejected, after
// closing a client that was started: the turn never reached the agent. A failure to
// send the prompt is returned as it is, since the agent may have read it.
base::Result<std::shared_ptr<workercore::Session>> openACP(const base::Context& ctx,
                                                           const workercore::Turn& turn,
                                                           acpSetup setup);

}  // namespace nativeagent
