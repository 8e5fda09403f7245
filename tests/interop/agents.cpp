#include "interop/agents.h"

#include <cstdio>
#include <cstdlib>

#include "support/files.h"

namespace interop {
namespace {

void configureClaude(AgentTurn& turn, const Peer& peer) {
  turn.Config().Executables["claude"] = peer.Program.string();
  // claude adds "/v1/messages" to its base URL itself.
  turn.AddEnvironment("ANTHROPIC_BASE_URL=" + turn.Provider().Origin());
  turn.AddEnvironment(std::string("ANTHROPIC_API_KEY=") + kProviderKey);
  // Offline: no update checks, telemetry or other calls beside the model's.
  turn.AddEnvironment("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1");
}

void configureCodex(AgentTurn& turn, const Peer& peer) {
  turn.Config().CodexCommand = CodexAppServerCommand(peer);
  WriteCodexProviderConfig(turn.ToolHome(), turn.Provider().BaseURL());
  turn.AddEnvironment(std::string(kCodexProviderKeyVariable) + "=" + kProviderKey);
}

}  // namespace

std::vector<std::string> CodexAppServerCommand(const Peer& codex) {
  return {codex.Program.string(), "app-server", "--enable", "code_mode_host"};
}

void WriteCodexProviderConfig(const std::filesystem::path& codexHome, const std::string& baseURL) {
  std::string config =
      "model = \"fake-model\"\n"
      "model_provider = \"fake\"\n"
      "[model_providers.fake]\n"
      "name = \"fake provider\"\n";
  config += "base_url = \"" + baseURL + "\"\n";
  config += std::string("env_key = \"") + kCodexProviderKeyVariable + "\"\n";
  config +=
      "wire_api = \"responses\"\n"
      "request_max_retries = 0\n"
      "stream_max_retries = 0\n";
  testsupport::WriteFileText(codexHome / "config.toml", config);
}

const std::vector<InteropAgent>& InteropAgents() {
  static const std::vector<InteropAgent> agents = {
      {"claude", "messages", configureClaude},
      {"codex", "responses", configureCodex},
  };
  return agents;
}

const InteropAgent& FindInteropAgent(const std::string& tool) {
  for (const InteropAgent& agent : InteropAgents()) {
    if (agent.Tool == tool) return agent;
  }
  std::fprintf(stderr, "interop: no agent tool %s\n", tool.c_str());
  std::abort();
}

}  // namespace interop
