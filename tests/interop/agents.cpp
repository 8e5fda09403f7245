#include "interop/agents.h"

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "support/files.h"

namespace interop {
namespace {

void configureClaude(AgentTurn& turn, const Peer& peer) {
  turn.AddEnvironment("QUORBEL_CLAUDE_EXECUTABLE=" + peer.Program.string());
  // claude adds "/v1/messages" to its base URL itself.
  turn.AddEnvironment("ANTHROPIC_BASE_URL=" + turn.Provider().Origin());
  turn.AddEnvironment(std::string("ANTHROPIC_API_KEY=") + kProviderKey);
  // Offline: no update checks, telemetry or other calls beside the model's.
  turn.AddEnvironment("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1");
}

// The worker runs the app-server of the codex it is given.
void configureCodex(AgentTurn& turn, const Peer& peer) {
  turn.AddEnvironment("QUORBEL_CODEX_EXECUTABLE=" + peer.Program.string());
  WriteCodexProviderConfig(turn.ToolHome(), turn.Provider().BaseURL());
  turn.AddEnvironment(std::string(kCodexProviderKeyVariable) + "=" + kProviderKey);
}

// copilot in its offline mode reaches no service but the provider it is given, which
// speaks the Chat Completions API. With such a provider it will not start without a
// model, which its driver names on its command line.
void configureCopilot(AgentTurn& turn, const Peer& peer) {
  turn.AddEnvironment("QUORBEL_COPILOT_EXECUTABLE=" + peer.Program.string());
  turn.SetModel("fake-model");
  turn.AddEnvironment("COPILOT_OFFLINE=true");
  turn.AddEnvironment("COPILOT_PROVIDER_BASE_URL=" + turn.Provider().BaseURL());
  turn.AddEnvironment(std::string("COPILOT_PROVIDER_API_KEY=") + kProviderKey);
}

// opencode takes a provider from the configuration in OPENCODE_CONFIG_CONTENT, which
// its driver extends with the turn's model.
void configureOpencode(AgentTurn& turn, const Peer& peer) {
  turn.AddEnvironment("QUORBEL_OPENCODE_EXECUTABLE=" + peer.Program.string());
  turn.SetModel("fake/fake-model");
  nlohmann::json provider = {
      {"npm", "@ai-sdk/openai-compatible"},
      {"name", "fake provider"},
      {"options", {{"baseURL", turn.Provider().BaseURL()}, {"apiKey", kProviderKey}}},
      {"models", {{"fake-model", {{"name", "fake model"}}}}}};
  turn.AddEnvironment("OPENCODE_CONFIG_CONTENT=" +
                      nlohmann::json{{"provider", {{"fake", provider}}}}.dump());
  // Offline: no update checks, model catalogue downloads or plugin installs.
  turn.AddEnvironment("OPENCODE_DISABLE_AUTOUPDATE=true");
  turn.AddEnvironment("OPENCODE_DISABLE_MODELS_FETCH=true");
  turn.AddEnvironment("OPENCODE_DISABLE_DEFAULT_PLUGINS=true");
}

}  // namespace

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
      {"copilot", "chat_completions", configureCopilot},
      {"opencode", "chat_completions", configureOpencode},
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
