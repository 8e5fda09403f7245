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

// codex reads its model provider from config.toml in its home, the turn's tool home.
void configureCodex(AgentTurn& turn, const Peer& peer) {
  // The driver's default command line, with the installed program.
  turn.Config().CodexCommand = {peer.Program.string(), "app-server", "--enable", "code_mode_host"};
  testsupport::WriteFileText(turn.ToolHome() / "config.toml",
                             "model = \"fake-model\"\n"
                             "model_provider = \"fake\"\n"
                             "[model_providers.fake]\n"
                             "name = \"fake provider\"\n"
                             "base_url = \"" +
                                 turn.Provider().BaseURL() +
                                 "\"\n"
                                 "env_key = \"FAKE_PROVIDER_API_KEY\"\n"
                                 "wire_api = \"responses\"\n"
                                 "request_max_retries = 0\n"
                                 "stream_max_retries = 0\n");
  turn.AddEnvironment(std::string("FAKE_PROVIDER_API_KEY=") + kProviderKey);
}

}  // namespace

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
