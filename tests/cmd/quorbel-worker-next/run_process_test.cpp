// The real executable's `run` against the fake backend: flags and their exit codes, the
// managed account token, the Manager state directory and control channel, the exit
// records, and the stop by signal.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/quorbel-worker-next/config/state_paths.h"
#include "support/fake_agent_programs.h"
#include "support/files.h"
#include "support/process_under_test.h"
#include "support/scoped_env.h"
#include "support/worker_run/session_commands.h"
#include "support/worker_run/worker_harness.h"
#include "workercontrol/control_client.h"
#include "workerhttp/journal/journal_tail.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kToken = workerrun::kAccountToken;
constexpr const char* kNonce = controltest::kNonce;

class RunProcessTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(harness_.HasBackend());
    ASSERT_EQ(::mkdir(state_.c_str(), 0700), 0);
  }

  // The environment of an unmanaged worker of this backend; `more` is added.
  std::vector<std::string> env(std::vector<std::string> more = {}) const {
    return harness_.Environment(std::move(more));
  }
  // A managed worker with a state directory, a runtime id and a control socket.
  std::vector<std::string> managedEnv(const std::string& runtimeID = "rt-1") const {
    return env({"QUORBEL_MANAGER_MANAGED=1", "QUORBEL_HOME=" + home().string(),
                "QUORBEL_MANAGER_STATE_DIR=" + state_.string(), "QUORBEL_WORKER_STATE_KEY=key-1",
                "QUORBEL_RUNTIME_ID=" + runtimeID,
                "QUORBEL_MANAGER_CONTROL_SOCKET=" + socket().string(),
                "QUORBEL_MANAGER_CONTROL_NONCE=" + std::string(kNonce)});
  }
  const fs::path& home() const { return harness_.Home(); }
  fakebackend::FakeBackendServer& backend() const { return harness_.Backend(); }
  void writeConfig(const std::string& text) const {
    testsupport::WriteFileText(home() / "config.json", text);
  }
  fs::path socket() const { return state_ / "control.sock"; }
  // The path the worker gives a state file, computed as it does.
  fs::path statePath(const std::string& b, const std::string& kind) const {
    testsupport::ScopedEnv scoped;
    scoped.Set("QUORBEL_MANAGER_STATE_DIR", state_.string());
    return cmd::workerStatePath("key-1", b, kind);
  }

  testsupport::ProcessUnderTest start(std::vector<std::string> arguments,
                                      std::vector<std::string> environment) const {
    return harness_.Start(std::move(arguments), std::move(environment));
  }

  workerrun::WorkerHarness harness_{WORKER_PATH};
  fs::path state_ = harness_.Home() / "state";
};

const std::string kUsageListing =
    "Usage of run:\n"
    "  -backend-url string\n"
    "    \tQuorbel Backend URL (default \"http://127.0.0.1:9\")\n"
    "  -name string\n"
    "    \tWorker display name (default \"worker\")\n"
    "  -poll-interval duration\n"
    "    \tWorker poll interval (default 5s; bounds command detection delay) (default 5s)\n"
    "  -root string\n"
    "    \tWorker root directory (default \"/\")\n"
    "  -token string\n"
    "    \tQuorbel account token\n";

TEST_F(RunProcessTest, FlagFaultsPrintTheMessageAndTheListingAndExitOne) {
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    std::string message;  // Before the listing; empty for none.
    std::string failure;
  } cases[] = {
      {"Help", {"-h"}, "", "flag: help requested"},
      {"HelpWithTwoDashes", {"--help"}, "", "flag: help requested"},
      {"UnknownFlag",
       {"-bogus"},
       "flag provided but not defined: -bogus\n",
       "flag provided but not defined: -bogus"},
      {"MissingValue",
       {"-name"},
       "flag needs an argument: -name\n",
       "flag needs an argument: -name"},
      {"BadDuration",
       {"--poll-interval=5"},
       "invalid value \"5\" for flag -poll-interval: parse error\n",
       "invalid value \"5\" for flag -poll-interval: parse error"},
      {"BadSyntax", {"---name=a"}, "bad flag syntax: ---name=a\n", "bad flag syntax: ---name=a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments = {"run"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    // The token's default is a secret and must not appear in the listing.
    auto worker = start(arguments, {"QUORBEL_API_URL=http://127.0.0.1:9", "QUORBEL_TOKEN=secret"});
    EXPECT_EQ(worker.Wait(), 1);
    EXPECT_EQ(worker.Errors(), c.message + kUsageListing + "quorbel-worker: " + c.failure + "\n");
  }
}

TEST_F(RunProcessTest, FlagsUpToTheFirstNonFlagSetTheWorkerAndTheRestIsIgnored) {
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    std::string wantName;
  } cases[] = {
      {"MixedForms", {"--name=a", "-poll-interval", "2s", "extra", "-name", "b"}, "a"},
      {"BareDoubleDash", {"--", "-name", "b"}, "worker"},
      {"ValueThatLooksLikeAFlag", {"-name", "-x"}, "-x"},
  };
  std::size_t registrations = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments = {"run"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const std::size_t polls = backend().Log().Matching("GET", "/worker/poll").size();
    auto worker = start(arguments, env({"QUORBEL_TOKEN=" + std::string(kToken)}));
    ASSERT_TRUE(harness_.Registered(++registrations));
    // The backend logs a request before handling it; the worker polls only once its
    // registration was answered, so the registration's body is stored by then.
    ASSERT_TRUE(harness_.WaitFor("GET", "/worker/poll", polls + 1));
    worker.Signal(SIGTERM);
    EXPECT_EQ(worker.Wait(), 1);
    std::vector<json> bodies = backend().State().Registrations().Bodies();
    ASSERT_FALSE(bodies.empty());
    EXPECT_EQ(bodies.back()["name"], c.wantName);
    registrations = bodies.size();
  }
}

TEST_F(RunProcessTest, TerminateSignalEndsTheWorkerWithContextCanceled) {
  auto worker = start({"run", "-name", "sig"}, env({"QUORBEL_TOKEN=" + std::string(kToken)}));
  // Polled only once its registration was answered: the body is stored by then.
  ASSERT_TRUE(harness_.WaitFor("GET", "/worker/poll", 1));
  worker.Signal(SIGTERM);
  EXPECT_EQ(worker.Wait(), 1);
  std::string errors = worker.Errors();
  EXPECT_TRUE(errors.ends_with("\nquorbel-worker: context canceled\n") ||
              errors == "quorbel-worker: context canceled\n")
      << errors;
  std::vector<json> bodies = backend().State().Registrations().Bodies();
  ASSERT_FALSE(bodies.empty());
  const json& body = bodies.front();
  EXPECT_EQ(body["name"], "sig");
  EXPECT_EQ(body["runtime_info"]["implementation"], "go");
  EXPECT_TRUE(body["runtime_info"]["runtime_id"].get<std::string>().starts_with(
      "go-worker-" + std::to_string(worker.pid()) + "-"));
  EXPECT_EQ(body["models"]["grok"], json::array({"grok-4.5"}));
}

const std::string kMissingManagedToken =
    "worker authentication failed; run quorbel login and start the worker again: managed "
    "account authorization is missing";

TEST_F(RunProcessTest, ManagedModeTakesTheTokenFromConfigOrExitsFenced) {
  const struct {
    const char* name;
    std::string managed;
    std::string config;  // Empty: no file.
    int wantCode;
    std::string wantError;
  } cases[] = {
      {"NumericToken", "1", R"({"token":7})", 78, kMissingManagedToken},
      {"NullToken", "1", R"({"token":null})", 78, kMissingManagedToken},
      {"AbsentToken", "1", R"({"other":"x"})", 78, kMissingManagedToken},
      {"BlankToken", "1", R"({"token":" \t"})", 78, kMissingManagedToken},
      {"NotAnObject", "1", R"(["tok"])", 1, "runtime config is invalid"},
      {"NullConfig", "1", "null", 1, "runtime config is invalid"},
      {"MissingConfig", "1", "", 1, "read runtime config: open "},
      // Not managed: the token comes from the flag alone, and there is none.
      {"OneAndABlank", "1 ", R"({"token":"tok"})", 1, "backend token is required"},
      {"True", "true", R"({"token":"tok"})", 1, "backend token is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(home() / "config.json");
    if (!c.config.empty()) writeConfig(c.config);
    auto worker = start(
        {"run"}, env({"QUORBEL_MANAGER_MANAGED=" + c.managed, "QUORBEL_HOME=" + home().string(),
                      "QUORBEL_MANAGER_STATE_DIR=" + state_.string(), "QUORBEL_RUNTIME_ID=rt-1"}));
    EXPECT_EQ(worker.Wait(), c.wantCode);
    std::string errors = worker.Errors();
    EXPECT_TRUE(errors.starts_with("quorbel-worker: " + c.wantError)) << errors;
    fs::path record = state_ / ("worker-fence-" + std::to_string(worker.pid()) + ".json");
    if (c.wantCode != 78) {
      EXPECT_FALSE(fs::exists(record));
      continue;
    }
    json written = json::parse(testsupport::ReadFileText(record).value_or(""), nullptr, false);
    EXPECT_EQ(written["code"], "worker_authentication_failed");
    EXPECT_EQ(written["runtime_id"], "rt-1");
    EXPECT_EQ(testsupport::ModeOf(record), 0600);
  }
}

// A journal whose counter leaves the next turn no number that a save could write is
// refused at the start: the worker ends before it registers, naming the file and the
// counter, and the file stays exactly as it was for its owner to look at.
TEST_F(RunProcessTest, AJournalCounterAtItsLimitEndsTheStartAndTheFileIsKept) {
  writeConfig(R"({"token":"tok"})");
  const fs::path journal = statePath("rt-1", "journal");
  const struct {
    const char* name;
    std::string json;
    std::string counter;
  } cases[] = {
      {"Events", R"({"schema_version":6,"event_sequence":9223372036854775807})",
       "event_sequence 9223372036854775807"},
      {"Reports", R"({"schema_version":6,"report_sequence":9223372036854775807})",
       "report_sequence 9223372036854775807"},
      {"SessionState", R"({"schema_version":6,"sequences":{"s1":9223372036854775807}})",
       R"(sequences "s1" 9223372036854775807)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::WriteFileText(journal, c.json);
    ASSERT_EQ(::chmod(journal.c_str(), 0600), 0);
    auto worker = start({"run", "-name", "limits", "-poll-interval", "100ms"}, managedEnv());
    // The bound only ends a hung test: a worker that took the file polls on.
    std::optional<int> code = worker.WaitFor(std::chrono::minutes(1));
    ASSERT_TRUE(code.has_value()) << "the worker runs on with a journal it cannot save";
    EXPECT_EQ(*code, 1);
    const std::string errors = worker.Errors();
    EXPECT_TRUE(errors.ends_with("quorbel-worker: " + journal.string() +
                                 ": Worker journal has a sequence counter past its limit: " +
                                 c.counter + " is over 4611686018427387903\n"))
        << errors;
    EXPECT_EQ(testsupport::ReadFileText(journal).value_or(""), c.json);
    EXPECT_EQ(testsupport::ModeOf(journal), 0600);
  }
  EXPECT_TRUE(backend().State().Registrations().Bodies().empty());
}

// What the state directory holds when the backend sees a request, taken on the
// backend's thread at that moment.
struct stateAtRequests {
  std::mutex mu;
  std::optional<mode_t> credentialAtFirstPoll;  // Guarded by mu.
  std::optional<std::string> journalAtClaim;    // Guarded by mu.
  mode_t journalModeAtClaim = 0;                // Guarded by mu.
};

TEST_F(RunProcessTest, ManagedWorkerKeepsItsStateAndAnswersTheManager) {
  writeConfig(R"({"token":"tok"})");
  const fs::path credential = statePath(std::string("rt-1") + '\0', "poll-credential");
  const fs::path journal = statePath("rt-1", "journal");
  workerrun::SessionCommands session("s1", "claude");
  stateAtRequests seen;
  backend().SetRequestObserver([&](const fakebackend::RecordedRequest& request) {
    std::lock_guard lock(seen.mu);
    if (request.Path == "/worker/poll" && !seen.credentialAtFirstPoll)
      seen.credentialAtFirstPoll = fs::exists(credential) ? testsupport::ModeOf(credential) : 0;
    // The test's one claim; its id is not read here, as the main thread is still writing it.
    if (request.Path.ends_with("/claim")) {
      // What the saves wrote: the file and the changes appended to its tail.
      seen.journalAtClaim =
          testsupport::ReadFileText(journal).value_or("") +
          testsupport::ReadFileText(workerhttp::JournalTailPath(journal.string())).value_or("");
      seen.journalModeAtClaim = testsupport::ModeOf(journal);
    }
  });
  testsupport::FakeAgentRun claude("FAKE_CLAUDE", json::object());
  std::vector<std::string> environment = managedEnv();
  environment.push_back("QUORBEL_CLAUDE_EXECUTABLE=" +
                        testsupport::FakeAgentProgram("fake-claude").string());
  for (const std::string& variable : claude.Variables()) environment.push_back(variable);
  auto worker = start({"run", "-name", "managed", "-poll-interval", "100ms"}, environment);
  ASSERT_TRUE(harness_.Registered(1));

  fs::path identity = statePath("", "poll-identity");
  EXPECT_EQ(testsupport::ModeOf(identity), 0600);
  EXPECT_EQ(testsupport::ModeOf(journal.string() + ".lock"), 0600);
  fs::path manifest = state_ / ("native-ownership-" + std::to_string(worker.pid()) + ".json");
  json published = json::parse(testsupport::ReadFileText(manifest).value_or(""), nullptr, false);
  EXPECT_EQ(published["worker_pid"], worker.pid());
  EXPECT_EQ(published["shutdown_requested"], false);
  EXPECT_EQ(testsupport::ModeOf(manifest), 0600);

  // A turn through the ownership guard: the journal records the claim before the
  // backend sees it.
  harness_.Offer(session.Start("hello", harness_.TemporarySessionFolder("s1"), /*temporary=*/true));
  ASSERT_TRUE(harness_.WaitFor(
      "POST", "/worker/session-executions/" + session.LastExecutionID() + "/terminal-commit", 1));
  {
    std::lock_guard lock(seen.mu);
    EXPECT_EQ(seen.credentialAtFirstPoll, 0600);
    ASSERT_TRUE(seen.journalAtClaim.has_value());
    EXPECT_NE(seen.journalAtClaim->find(session.LastExecutionID()), std::string::npos)
        << *seen.journalAtClaim;
    EXPECT_EQ(seen.journalModeAtClaim, 0600);
  }

  json request = controltest::Request("req-1");
  request["expected_runtime_id"] = "rt-1";
  json reply = json::parse(controltest::Exchange(socket().string(), controltest::Line(request)),
                           nullptr, false);
  EXPECT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["result"]["runtime_id"], "rt-1") << reply.dump();

  worker.Signal(SIGTERM);
  EXPECT_EQ(worker.Wait(), 1);
  backend().SetRequestObserver(nullptr);
  // The idle session's loop ended with the run instead of being abandoned.
  std::string errors = worker.Errors();
  EXPECT_EQ(errors.find("abandoning"), std::string::npos) << errors;
  EXPECT_TRUE(errors.ends_with("\nquorbel-worker: context canceled\n")) << errors;
  EXPECT_FALSE(fs::exists(socket()));
  json final = json::parse(testsupport::ReadFileText(manifest).value_or(""), nullptr, false);
  EXPECT_EQ(final["shutdown_requested"], true);
  EXPECT_EQ(final["shutdown_complete"], true);
  EXPECT_FALSE(fs::exists(state_ / ("worker-fence-" + std::to_string(worker.pid()) + ".json")));
}

TEST_F(RunProcessTest, RejectedAccountEndsTheManagedWorkerFenced) {
  writeConfig(R"({"token":"stale"})");
  const struct {
    const char* name;
    std::string runtimeID;
    bool wantRecord;
  } cases[] = {
      {"WithRuntimeID", "rt-1", true},
      // Without the Manager's runtime id nobody would read a record: none is written.
      {"WithoutRuntimeID", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto worker = start({"run"}, managedEnv(c.runtimeID));
    EXPECT_EQ(worker.Wait(), 78);
    std::string errors = worker.Errors();
    EXPECT_NE(errors.find("backend returned 401"), std::string::npos) << errors;
    fs::path record = state_ / ("worker-fence-" + std::to_string(worker.pid()) + ".json");
    ASSERT_EQ(fs::exists(record), c.wantRecord);
    if (!c.wantRecord) continue;
    json written = json::parse(testsupport::ReadFileText(record).value_or(""), nullptr, false);
    EXPECT_EQ(written["code"], "worker_authentication_failed");
    EXPECT_EQ(written["exit_code"], 78);
  }
}

}  // namespace
