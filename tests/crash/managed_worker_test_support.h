// The real worker run managed (a Manager state directory, a runtime id, the account
// token in config.json) against the fake backend and fake-claude, as the crash and
// fault tests run it.
#pragma once

#include <sys/stat.h>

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
#include "support/temp_dir.h"

namespace crashtest {

inline constexpr const char* kToken = "tok";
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
    auto started = fakebackend::FakeBackendServer::Start({.AccountToken = kToken});
    ASSERT_TRUE(started) << started.error().message();
    backend_ = std::move(*started);
    ASSERT_EQ(::mkdir(state_.c_str(), 0700), 0);
    testsupport::WriteFileText(home_.path() / "config.json", R"({"token":"tok"})");
  }

  // fake-claude runs these turns, one per prompt; set before the worker starts.
  void useTurns(nlohmann::json turns) {
    claude_ = std::make_unique<testsupport::FakeAgentRun>(
        "FAKE_CLAUDE", nlohmann::json{{"session_id", "native-1"}, {"turns", std::move(turns)}});
  }

  std::vector<std::string> environment() const {
    std::vector<std::string> all = {
        "HOME=" + home_.path().string(),
        "PATH=/usr/bin:/bin",
        "TMPDIR=" + home_.path().string(),
        "QUORBEL_API_URL=" + backend_->URL(),
        "QUORBEL_MANAGER_MANAGED=1",
        "QUORBEL_HOME=" + home_.path().string(),
        "QUORBEL_MANAGER_STATE_DIR=" + state_.string(),
        "QUORBEL_WORKER_STATE_KEY=key-1",
        std::string("QUORBEL_RUNTIME_ID=") + kRuntimeID,
        "QUORBEL_CLAUDE_EXECUTABLE=" + testsupport::FakeAgentProgram("fake-claude").string()};
    for (const std::string& variable : claude_->Variables()) all.push_back(variable);
    return all;
  }
  // The worker, polling every 100 ms.
  std::unique_ptr<testsupport::ProcessUnderTest> startWorker() const {
    return std::make_unique<testsupport::ProcessUnderTest>(
        std::vector<std::string>{WORKER_PATH, "run", "-poll-interval", "100ms"}, environment());
  }

  std::size_t logged(const char* method, const std::string& path) const {
    return backend_->Log().Matching(method, path).size();
  }
  // Blocks until the backend received `count` such requests; false after two minutes
  // (a bound against a hung test, not a timing assertion).
  bool waitFor(const char* method, const std::string& path, std::size_t count) const {
    return backend_->Log().WaitForMatching(method, path, count, std::chrono::minutes(2));
  }

  // One start command of session kSession whose execution kExecution awaits its claim.
  void offerStart() const {
    // The worker allows a temporary folder only inside its sessions folder under TMPDIR.
    const std::filesystem::path folder = home_.path() / "quorbel" / "sessions" / kSession;
    nlohmann::json command = {{"id", "c1"},
                              {"session_id", kSession},
                              {"type", "start"},
                              {"tool", "claude"},
                              {"runtime_id", kRuntimeID},
                              {"worker_route_generation", 1},
                              {"execution_id", kExecution},
                              {"execution_revision", 1},
                              {"prompt", "question"},
                              {"prompt_origin", "human_chat_v1"},
                              {"dir", folder.string()},
                              {"temporary_dir", true},
                              {"event_cursor_version", "session-event-cursor/v1"},
                              {"log_epoch", 0},
                              {"latest_seq", 0}};
    backend_->State().Executions().Put(kExecution, kSession, "c1", 1);
    backend_->State().Polls().Deliver(command);
  }

  // The worker's journal file as JSON; nullopt when there is none.
  std::optional<nlohmann::json> journal() const {
    for (const auto& entry : std::filesystem::directory_iterator(state_)) {
      const std::string name = entry.path().filename();
      if (!name.starts_with("journal-") || !name.ends_with(".json")) continue;
      auto text = testsupport::ReadFileText(entry.path());
      if (text) return nlohmann::json::parse(*text);
    }
    return std::nullopt;
  }

  testsupport::TempDir home_;
  std::filesystem::path state_ = home_.path() / "state";
  std::unique_ptr<testsupport::FakeAgentRun> claude_ = std::make_unique<testsupport::FakeAgentRun>(
      "FAKE_CLAUDE", nlohmann::json{{"session_id", "native-1"},
                                    {"turns", nlohmann::json::array({AnsweringTurn()})}});
  std::unique_ptr<fakebackend::FakeBackendServer> backend_;
};

}  // namespace crashtest
