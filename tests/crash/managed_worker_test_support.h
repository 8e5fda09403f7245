// The real worker run managed (a Manager state directory, a runtime id, the account
// token in config.json) against the fake backend and fake-claude, as the crash and
// fault tests run it.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_agent_programs.h"
#include "support/fake_backend/fake_backend_server.h"
#include "support/files.h"
#include "support/process_under_test.h"
#include "support/worker_run/worker_harness.h"
#include "workerhttp/journal/written_journal.h"

namespace crashtest {

inline constexpr const char* kRuntimeID = "rt-crash";
inline constexpr const char* kSession = "s1";
inline constexpr const char* kExecution = "e1";

// One turn of fake-claude: the prompt echoed, a tool call, the answer.
inline nlohmann::json AnsweringTurn() {
  return {{{"echo", true}},
          {{"tool", "Read"}},
          {{"assistant", "the answer"}},
          {{"result", "the answer"}}};
}

class ManagedWorkerTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(harness_.HasBackend());
    harness_.PrepareManaged();
  }

  // fake-claude runs these turns, one per prompt; set before the worker starts.
  void useTurns(nlohmann::json turns) {
    claude_ = std::make_unique<testsupport::FakeAgentRun>(
        "FAKE_CLAUDE", nlohmann::json{{"session_id", "native-1"}, {"turns", std::move(turns)}});
  }

  // The managed environment with fake-claude as the claude executable; `more` adds or
  // replaces variables.
  std::vector<std::string> environment(std::vector<std::string> more = {}) const {
    more.push_back("QUORBEL_CLAUDE_EXECUTABLE=" +
                   testsupport::FakeAgentProgram("fake-claude").string());
    for (const std::string& variable : claude_->Variables()) more.push_back(variable);
    return harness_.ManagedEnvironment(kRuntimeID, more);
  }
  // The worker, polling every 100 ms.
  std::unique_ptr<testsupport::ProcessUnderTest> startWorker(
      std::vector<std::string> more = {}) const {
    return std::make_unique<testsupport::ProcessUnderTest>(
        std::vector<std::string>{WORKER_PATH, "run", "-poll-interval", "100ms"},
        environment(std::move(more)));
  }

  std::size_t logged(const char* method, const std::string& path) const {
    return backend_->Log().Matching(method, path).size();
  }
  // Blocks until the backend received `count` such requests; false after two minutes
  // (a bound against a hung test, not a timing assertion).
  bool waitFor(const char* method, const std::string& path, std::size_t count) const {
    return backend_->Log().WaitForMatching(method, path, count, std::chrono::minutes(2));
  }

  // The worker allows a temporary folder only inside its sessions folder under TMPDIR.
  std::filesystem::path sessionFolder() const { return harness_.TemporarySessionFolder(kSession); }

  // One start command of session kSession whose execution kExecution awaits its claim,
  // for the agent `tool`.
  void offerStart(const std::string& tool = "claude") const {
    nlohmann::json command = {{"id", "c1"},
                              {"session_id", kSession},
                              {"type", "start"},
                              {"tool", tool},
                              {"runtime_id", kRuntimeID},
                              {"worker_route_generation", 1},
                              {"execution_id", kExecution},
                              {"execution_revision", 1},
                              {"prompt", "question"},
                              {"prompt_origin", "human_chat_v1"},
                              {"dir", sessionFolder().string()},
                              {"temporary_dir", true},
                              {"event_cursor_version", "session-event-cursor/v1"},
                              {"log_epoch", 0},
                              {"latest_seq", 0}};
    backend_->State().Executions().Put(kExecution, kSession, "c1", 1);
    backend_->State().Polls().Deliver(command);
  }

  // The worker's journal as its saves wrote it, in the journal file's JSON form; nullopt
  // when there is none.
  std::optional<nlohmann::json> journal() const {
    for (const auto& entry : std::filesystem::directory_iterator(state_)) {
      const std::string name = entry.path().filename();
      if (!name.starts_with("journal-") || !name.ends_with(".json")) continue;
      auto written = testsupport::WrittenJournal(entry.path());
      if (written && *written) return nlohmann::json::parse(workerhttp::EncodeJournal(**written));
    }
    return std::nullopt;
  }

  workerrun::WorkerHarness harness_{WORKER_PATH};
  fakebackend::FakeBackendServer* backend_ = harness_.HasBackend() ? &harness_.Backend() : nullptr;
  std::filesystem::path state_ = harness_.StateDir();
  std::unique_ptr<testsupport::FakeAgentRun> claude_ = std::make_unique<testsupport::FakeAgentRun>(
      "FAKE_CLAUDE", nlohmann::json{{"session_id", "native-1"},
                                    {"turns", nlohmann::json::array({AnsweringTurn()})}});
};

}  // namespace crashtest
