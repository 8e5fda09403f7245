// The Codex session: one app-server conversation per opened session, owned by a
// run thread that starts and steers turns, polls the event stream, and turns
// assistant messages and tool items into session events and each turn's end into
// one final result.
#pragma once

#include <chrono>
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
  // The longest each step of the opening (the handshake, the thread's start or
  // resume, the first turn's start) may take when the opening context has no
  // deadline of its own; 0 means kCodexOpenStepTimeout.
  std::chrono::nanoseconds StepTimeout{0};
  // The longest a close waits for the app-server to end; 0 means kCodexCloseTimeout.
  // What the agent wrote before its close is handed on for a second longer.
  std::chrono::nanoseconds CloseTimeout{0};
};

inline constexpr std::chrono::seconds kCodexOpenStepTimeout{30};
inline constexpr std::chrono::seconds kCodexCloseTimeout{2};

// Starts the app-server in the turn's folder, opens or resumes the thread and,
// unless the turn is a prewarm, starts the first turn with its prompt. Every step
// ends when ctx does, and by its step limit when ctx has no deadline, so a silent
// app-server fails the opening instead of holding it. The session lives until ctx
// is cancelled (its deadline bounds the opening only) or the session is closed; it
// offers the initial receipt (the first turn's id; empty for a prewarm). A failure
// to write the MCP server entry is joined with workercore::ErrAgentSetupRejected
// (nothing was started); after any other failure the agent's state is unknown.
base::Result<std::shared_ptr<workercore::Session>> openCodex(const base::Context& ctx,
                                                             const workercore::Turn& turn,
                                                             const CodexSetup& setup);

}  // namespace nativeagent
