// The Codex session: one app-server conversation per opened session, owned by a
// run thread that starts and steers turns, polls the event stream, and turns
// assistant messages and tool items into session events and each turn's end into
// one final result.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace base {
class Context;
}
namespace workercore {
class Session;
struct Turn;
}  // namespace workercore

namespace nativeagent {

// What opening a Codex session needs besides the turn.
struct CodexSetup {
  std::vector<std::string> CodexCommand;  // Empty: the default app-server command line.
  std::vector<std::string> MCPCommand;    // Empty: no MCP server entry.
  std::vector<std::string> Environment;   // The agent environment of the turn.
};

// Starts the app-server in the turn's folder, opens or resumes the thread and,
// unless the turn is a prewarm, starts the first turn with its prompt. The session
// lives until ctx ends or it is closed; it offers the initial receipt (the first
// turn's id; empty for a prewarm). A failure to write the MCP server entry is
// joined with workercore::ErrAgentSetupRejected (nothing was started); after any
// other failure the agent's state is unknown.
base::Result<std::shared_ptr<workercore::Session>> openCodex(const base::Context& ctx,
                                                             const workercore::Turn& turn,
                                                             const CodexSetup& setup);

}  // namespace nativeagent
