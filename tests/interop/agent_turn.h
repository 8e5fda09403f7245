// One turn of a real agent tool driven through the worker's agent factory, offline: the
// agent talks to a fake model provider on loopback, gets the worker's real mcp-serve as
// its MCP server (configured for the fake backend), and keeps its home, tool home and
// work folder in a temporary folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "nativeagent/config.h"
#include "support/fake_model_provider.h"
#include "support/temp_dir.h"
#include "workercore/result.h"
#include "workercore/turn.h"

namespace fakebackend {
class FakeBackendServer;
}

namespace interop {

// The text the fake provider answers every model request with.
inline constexpr const char* kProviderReply = "pong from the fake provider";
// The API key the agents are configured with; the provider records what it got.
inline constexpr const char* kProviderKey = "interop-provider-key";

class AgentTurn {
 public:
  // A turn of `tool` with the prompt "Say pong." in a fresh work folder, the tool home
  // set, and a base environment of PATH, HOME, QUORBEL_HOME and QUORBEL_API_URL;
  // aborts the test run when the fake backend cannot start.
  explicit AgentTurn(std::string tool);
  AgentTurn(const AgentTurn&) = delete;
  AgentTurn& operator=(const AgentTurn&) = delete;
  ~AgentTurn();

  // Set up before Run.
  testsupport::FakeModelProvider& Provider() { return provider_; }
  nativeagent::Config& Config() { return config_; }
  workercore::Turn& Turn() { return turn_; }
  // Adds NAME=value to the agent's base environment.
  void AddEnvironment(const std::string& entry);
  const std::filesystem::path& ToolHome() const { return toolHome_; }

  // Opens the turn through nativeagent::Factory and returns every result up to and
  // including the first final one (a result without an event), then closes the session.
  // Fails when Open fails or no final result arrives within `limit`.
  base::Result<std::vector<workercore::Result>> Run(std::chrono::seconds limit);

 private:
  testsupport::TempDir root_;
  std::filesystem::path toolHome_;
  testsupport::FakeModelProvider provider_;
  std::unique_ptr<fakebackend::FakeBackendServer> backend_;
  nativeagent::Config config_;
  workercore::Turn turn_;
};

// The final result of a run: its last element.
const workercore::Result& FinalResult(const std::vector<workercore::Result>& results);

// Checks (with test expectations) that the agent made model requests, all through `api`
// with kProviderKey.
void ExpectProviderUsed(const testsupport::FakeModelProvider& provider, const std::string& api);
// True when some model request offered mcp-serve's tool "list_agent_sessions", which
// shows that the agent started mcp-serve as its MCP server and listed its tools.
bool OfferedMCPServeTools(const testsupport::FakeModelProvider& provider);

}  // namespace interop
