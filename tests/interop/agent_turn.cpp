/*
 * Runs one session of the real worker executable in the harness's temporary home and reads back
 * what the fake backend recorded. The constructor creates the tool home and, when the backend
 * started, a config folder and the worker environment. Run is RunSession with a driver that waits
 * for the start command's turn end, after which Run collects the session's backend events.
 * RunSession starts the worker, offers the start command, runs the driver, then signals the worker
 * and stops the backend. worker_ is set only while the driver runs, so WorkerErrors reads live
 * output then and the saved copy afterwards.
 */
#include "interop/agent_turn.h"

#include <signal.h>

#include <utility>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/sprintf.h"
#include "base/text/duration.h"
#include "support/files.h"

namespace interop {
namespace {

// Returns the path so that a member can be initialised with a folder that already exists; parent
// folders are created too.
std::filesystem::path makeFolder(const std::filesystem::path& path) {
  std::filesystem::create_directories(path);
  return path;
}

}  // namespace

AgentTurn::AgentTurn(std::string tool)
    : tool_(std::move(tool)),
      harness_(WORKER_PATH),
      toolHome_(makeFolder(harness_.Home() / "tool-home")),
      provider_(kProviderReply) {
  // Without a backend, environment_ stays empty and RunSession fails with its own message.
  if (!harness_.HasBackend()) return;
  // mcp-serve takes its account token from here: the agent's environment never has it.
  std::filesystem::path quorbelHome = makeFolder(harness_.Home() / "quorbel-home");
  testsupport::WriteFileText(
      quorbelHome / "config.json",
      nlohmann::json{{"api_url", harness_.Backend().URL()}, {"token", workerrun::kAccountToken}}
          .dump());
  environment_ = harness_.Environment({"QUORBEL_TOKEN=" + std::string(workerrun::kAccountToken),
                                       "QUORBEL_HOME=" + quorbelHome.string()});
}

base::Result<TurnEnd> AgentTurn::Run(std::chrono::seconds limit) {
  std::optional<nlohmann::json> report;
  std::string sessionID;
  // TRY returns RunSession's error first; report is filled only when the driver returned no error,
  // so the dereference below follows a successful wait.
  TRY(RunSession([&](const workerrun::WorkerHarness& harness,
                     workerrun::SessionCommands& session) -> base::Error {
    sessionID = session.SessionID();
    // The start is the session's first command, so its ID ends in "-c1", for example
    // "interop-session-c1".
    report = harness.WaitForTurnEnd(session.SessionID() + "-c1", limit);
    if (!report) return base::Errorf("the turn did not end within %s", base::FormatDuration(limit));
    return nullptr;
  }));
  TurnEnd end{.Report = std::move(*report), .Events = {}};
  for (const nlohmann::json& event : harness_.Backend().State().Events().Events(sessionID))
    end.Events.push_back(event.value("event_type", "") + ": " + event.value("text", ""));
  return end;
}

base::Error AgentTurn::RunSession(const SessionDriver& drive) {
  if (!harness_.HasBackend()) return base::New("the fake backend did not start");
  testsupport::ProcessUnderTest worker =
      harness_.Start({"run", "-poll-interval", "100ms"}, environment_);
  if (!harness_.Registered(1)) return base::New("the worker did not register");
  workerrun::SessionCommands session("interop-session", tool_);
  nlohmann::json start =
      session.Start(kPrompt, harness_.TemporarySessionFolder(session.SessionID()),
                    /*temporary=*/true, model_);
  start["tool_homes"] = {{tool_, toolHome_.string()}};
  harness_.Offer(start);
  // Points at a local object, so it is cleared before this method returns.
  worker_ = &worker;
  base::Error driven = drive(harness_, session);
  // A worker stopped by SIGTERM is expected to exit with code 1, which is checked below.
  worker.Signal(SIGTERM);
  int exitCode = worker.Wait();
  // Copied before worker_ is cleared so that WorkerErrors still answers after the run.
  workerErrors_ = worker.Errors();
  worker_ = nullptr;
  if (driven) return base::Errorf("%v; the worker wrote:\n%s", driven, worker.Errors());
  if (exitCode != 1)
    return base::Errorf("the worker exited with %d, not 1; it wrote:\n%s", exitCode,
                        worker.Errors());
  // The backend logs a request before handling it: once stopped it has handled them all.
  harness_.Backend().Stop();
  return nullptr;
}

std::string AgentTurn::WorkerErrors() const {
  return worker_ != nullptr ? worker_->Errors() : workerErrors_;
}

void ExpectProviderUsed(const testsupport::FakeModelProvider& provider, const std::string& api) {
  std::vector<testsupport::ProviderRequest> requests = provider.ModelRequests();
  EXPECT_FALSE(requests.empty());
  for (const testsupport::ProviderRequest& request : requests) {
    EXPECT_EQ(request.API, api) << request.Path;
    EXPECT_EQ(request.APIKey, kProviderKey) << request.Path;
  }
}

bool OfferedMCPServeTools(const testsupport::FakeModelProvider& provider) {
  for (const testsupport::ProviderRequest& request : provider.ModelRequests()) {
    // Searches the raw request body, so the tool name counts wherever it appears in it.
    if (request.Body.find("list_agent_sessions") != std::string::npos) return true;
  }
  return false;
}

}  // namespace interop
