// The codex-baseline measurement: how long a minimal, tool-free Codex turn takes on
// this machine, from a prewarmed session in a fresh temporary folder.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace base {
class Clock;
class Context;
}  // namespace base
namespace workercore {
class AgentFactory;
}

namespace cmd {

// The prompt sent as the turn's input, and the only reply accepted.
extern const char* const kCodexBaselinePrompt;
extern const char* const kCodexBaselineReply;

// Opens the baseline turn (a prewarm of "codex" in a new owner-only folder under the
// system's temporary directory) through `opener`, sends the baseline prompt, and
// writes the turn's duration in whole milliseconds and a line feed to `output`.
// Fails on any tool use, a wrong or missing reply, a closed result queue, or when
// ctx ends. The folder and the session are gone when it returns. Blocks.
base::Error measureCodexBaseline(const base::Context& ctx, int output,
                                 workercore::AgentFactory& opener, base::Clock& clock);

// The codex-baseline subcommand's work: the measurement under a 120 s limit, through
// an agent factory that knows only the Codex command (no MCP server, no
// executables, no environment list: the agent gets this process's environment less
// the worker-only variables), with the duration written to `output`.
base::Error runCodexBaseline(const std::vector<std::string>& codexCommand, int output);

}  // namespace cmd
