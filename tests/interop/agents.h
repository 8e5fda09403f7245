// The real agent tools of the interop suite and how each is pointed at the fake model
// provider: through its own base-URL and key settings in the environment the worker
// hands its agents, never through the worker's own settings.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "interop/agent_turn.h"
#include "interop/peers.h"

namespace interop {

struct InteropAgent {
  std::string Tool;  // The turn's tool, which is also the peer's name.
  std::string API;   // The provider API the tool speaks: "messages", "responses"...
  // Points the turn's agent, the installed program `peer`, at the turn's provider.
  void (*Configure)(AgentTurn& turn, const Peer& peer);
};

// codex reads its model provider from config.toml in its home: this one names the
// provider at baseURL (Responses API, no retries) with its key in
// kCodexProviderKeyVariable.
inline constexpr const char* kCodexProviderKeyVariable = "FAKE_PROVIDER_API_KEY";
void WriteCodexProviderConfig(const std::filesystem::path& codexHome, const std::string& baseURL);

// Every agent tool of the suite.
const std::vector<InteropAgent>& InteropAgents();
// The one named `tool`; aborts the test run for a tool the suite does not know.
const InteropAgent& FindInteropAgent(const std::string& tool);

}  // namespace interop
