/*
 * Opens an agent session for a turn by choosing the driver that matches the turn's tool name. Open
 * trims and lower-cases the tool, looks it up in a fixed table of member-function pointers, and
 * calls the opener it finds. Each opener fills its driver's options from the factory's
 * configuration and the turn, then hands over the prompt. Every opener gets the agent environment
 * from environment(), and gets its program path from the Executables map. After construction the
 * configuration never changes.
 */
#include "nativeagent/factory.h"

#include <algorithm>
#include <array>

#include "base/sprintf.h"
#include "base/text/strings.h"
#include "nativeagent/acp_session.h"
#include "nativeagent/claude_session.h"
#include "nativeagent/codex_session.h"
#include "nativeagent/cursor_session.h"
#include "nativeagent/environment.h"
#include "nativeagent/mcp_entry.h"
#include "workercore/turn.h"

namespace nativeagent {

namespace {

using opener = base::Result<std::shared_ptr<workercore::Session>> (Factory::*)(
    const base::Context&, const workercore::Turn&) const;

// Each known tool and the Factory member that opens its session.
struct driver {
  std::string_view tool;
  opener open;
};

std::string normalizedTool(std::string_view tool) {
  return base::LowerASCII(base::TrimSpace(tool));
}

}  // namespace

Factory New(Config config) { return Factory(std::move(config)); }

base::Result<std::shared_ptr<workercore::Session>> Factory::Open(const base::Context& ctx,
                                                                 const workercore::Turn& turn) {
  // Eight names share four openers: "cursor-agent" uses cursor's opener, and the four ACP tools
  // share one. A new tool needs a row here, and the array count must grow with it.
  static constexpr std::array<driver, 8> kDrivers = {{
      {"codex", &Factory::openCodexSession},
      {"claude", &Factory::openClaude},
      {"cursor", &Factory::openCursorSession},
      {"cursor-agent", &Factory::openCursorSession},
      {"grok", &Factory::openACPSession},
      {"devin", &Factory::openACPSession},
      {"copilot", &Factory::openACPSession},
      {"opencode", &Factory::openACPSession},
  }};
  // For example, " Claude " becomes "claude" and matches. The error below still quotes the tool
  // name as the turn gave it.
  std::string tool = normalizedTool(turn.Tool);
  auto found = std::find_if(kDrivers.begin(), kDrivers.end(),
                            [&tool](const driver& known) { return known.tool == tool; });
  if (found == kDrivers.end()) {
    return base::Fail(base::Errorf("unsupported agent tool %q", turn.Tool));
  }
  // Every opener is a const member, so the call needs no state beyond config_.
  return (this->*(found->open))(ctx, turn);
}

std::vector<std::string> Factory::environment(const workercore::Turn& turn) const {
  return agentEnvironment(config_.Environment, turn);
}

base::Result<std::shared_ptr<workercore::Session>> Factory::openClaude(
    const base::Context& ctx, const workercore::Turn& turn) const {
  velmorrow::claude::stream::Options options;
  // Without an MCP command, claude gets no extra arguments.
  if (!config_.MCPCommand.empty()) {
    options.ExtraArgs = {"--mcp-config", claudeMCPConfig(config_.MCPCommand)};
  }
  options.Executable = executable("claude");
  options.Directory = turn.Directory;
  options.Environment = environment(turn);
  options.Model = turn.Model;
  options.Effort = turn.ThinkingDepth;
  options.ResumeSessionID = turn.ResumeID;
  options.Dangerous = turn.Dangerous;
  return openClaudeSession(ctx, std::move(options), turn.Prompt);
}

base::Result<std::shared_ptr<workercore::Session>> Factory::openCodexSession(
    const base::Context& ctx, const workercore::Turn& turn) const {
  return openCodex(ctx, turn,
                   CodexSetup{config_.CodexCommand, config_.MCPCommand, environment(turn)});
}

base::Result<std::shared_ptr<workercore::Session>> Factory::openCursorSession(
    const base::Context& ctx, const workercore::Turn& turn) const {
  // Both tool names run the program configured for "cursor".
  return openCursor(ctx, turn,
                    {.Executable = executable("cursor"), .Environment = environment(turn)});
}

base::Result<std::shared_ptr<workercore::Session>> Factory::openACPSession(
    const base::Context& ctx, const workercore::Turn& turn) const {
  // ACP tools look up their program by the normalized name, so the Executables keys must be lower
  // case, for example "grok".
  return openACP(
      ctx, turn,
      {.Executable = executable(normalizedTool(turn.Tool)), .Environment = environment(turn)});
}

std::string Factory::executable(const std::string& tool) const {
  auto it = config_.Executables.find(tool);
  // A tool with no configured path gives "", and the const map is never added to.
  return it == config_.Executables.end() ? "" : it->second;
}

}  // namespace nativeagent
