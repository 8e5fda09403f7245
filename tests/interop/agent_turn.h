// One turn of a real agent tool run by the real worker executable, offline: the worker
// (`run`) polls the fake backend, which hands it a start command for the tool; the agent
// talks to a fake model provider on loopback, gets the worker's real mcp-serve as its
// MCP server (configured for the fake backend), and keeps its tool home and work folder
// in the harness's temporary home.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "support/fake_model_provider.h"
#include "support/worker_run/session_commands.h"
#include "support/worker_run/worker_harness.h"

namespace interop {

// The text the fake provider answers every model request with.
inline constexpr const char* kProviderReply = "pong from the fake provider";
// The API key the agents are configured with; the provider records what it got.
inline constexpr const char* kProviderKey = "interop-provider-key";
// The prompt of the turn.
inline constexpr const char* kPrompt = "Say pong.";

// How the turn ended at the backend.
struct TurnEnd {
  // The body of the request that ended the turn: the terminal commit, or the report of
  // a turn (or a start) that failed ("status", "final_response", "error_type",
  // "error_message", "claude_session_id"...).
  nlohmann::json Report;
  // The session's events the backend keeps, as "type: text", in order.
  std::vector<std::string> Events;
};

class AgentTurn {
 public:
  // A turn of `tool` with the prompt kPrompt in a fresh temporary work folder, with the
  // tool home set; the worker's base environment adds QUORBEL_HOME, whose config.json
  // gives mcp-serve the backend and its token. A backend that cannot start fails the
  // test.
  explicit AgentTurn(std::string tool);
  AgentTurn(const AgentTurn&) = delete;
  AgentTurn& operator=(const AgentTurn&) = delete;

  // Set up before Run.
  testsupport::FakeModelProvider& Provider() { return provider_; }
  // Adds NAME=value to the worker's environment, which its agents inherit.
  void AddEnvironment(const std::string& entry) { environment_.push_back(entry); }
  // The model the start command names (empty: the tool's default).
  void SetModel(std::string model) { model_ = std::move(model); }
  const std::filesystem::path& ToolHome() const { return toolHome_; }

  // Starts the worker, hands it the start command and waits up to `limit` for the
  // turn's end at the backend, then stops the worker with SIGTERM, and the backend
  // (so call it once). Fails when the worker does not register, the turn does not end
  // in time, or the worker does not end as a signal ends it (exit code 1).
  base::Result<TurnEnd> Run(std::chrono::seconds limit);

  // What a session's test does once the worker runs and the start command is offered:
  // offers further commands and waits for what it needs. Its failure ends the run.
  using SessionDriver = std::function<base::Error(const workerrun::WorkerHarness& harness,
                                                  workerrun::SessionCommands& session)>;
  // As Run, with `drive` in place of the wait for the start's turn end; then the
  // worker and the backend are stopped (so call it once), and Harness() tells what the
  // backend received. Fails as Run does, or with drive's failure.
  base::Error RunSession(const SessionDriver& drive);
  const workerrun::WorkerHarness& Harness() const { return harness_; }
  // What the worker has written to standard error so far (while RunSession's `drive`
  // runs), or all it wrote (after RunSession); each log line is written before what
  // the worker sends next, so one logged before a request the backend received is here.
  std::string WorkerErrors() const;

 private:
  std::string tool_;
  workerrun::WorkerHarness harness_;
  std::filesystem::path toolHome_;
  testsupport::FakeModelProvider provider_;
  std::vector<std::string> environment_;
  std::string model_;
  const testsupport::ProcessUnderTest* worker_ = nullptr;  // While RunSession runs.
  std::string workerErrors_;                               // After it.
};

// Checks (with test expectations) that the agent made model requests, all through `api`
// with kProviderKey.
void ExpectProviderUsed(const testsupport::FakeModelProvider& provider, const std::string& api);
// True when some model request offered mcp-serve's tool "list_agent_sessions", which
// shows that the agent started mcp-serve as its MCP server and listed its tools.
bool OfferedMCPServeTools(const testsupport::FakeModelProvider& provider);

}  // namespace interop
