// The real executable's reconcile-update-journal against the fake backend: the
// request and its exit codes, the facts line, the receipt, failures that are never
// fenced, and the cut-over of a managed worker that was interrupted for an update and
// stopped, also while its agent streams on until it confirms the interruption.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/system/hash.h"
#include "cmd/quorbel-worker-next/config/state_paths.h"
#include "support/fake_agent_programs.h"
#include "support/fake_backend/fake_backend_server.h"
#include "support/fake_script.h"
#include "support/files.h"
#include "support/process_under_test.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/worker_run/codex_streams.h"
#include "support/worker_run/session_commands.h"
#include "support/worker_run/stopped_source_request_sample.h"
#include "support/worker_run/worker_harness.h"
#include "workercontrol/control_client.h"
#include "workercore/registration.h"
#include "workercore/report.h"
#include "workerhttp/client.h"
#include "workerhttp/journal/journal_state.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class ReconcileUpdateJournalTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(harness_.HasBackend());
    harness_.PrepareManaged();
    backend_->State().Handoffs().PutHandoff("handoff-1", "worker-1");
  }

  // The path the worker gives a state file, computed as it does.
  std::string statePath(const std::string& b, const std::string& kind) const {
    testsupport::ScopedEnv scoped;
    scoped.Set("QUORBEL_MANAGER_STATE_DIR", state_.string());
    return cmd::workerStatePath("key-1", b, kind);
  }
  std::string credentialPath() const {
    testsupport::ScopedEnv scoped;
    scoped.Set("QUORBEL_MANAGER_STATE_DIR", state_.string());
    return cmd::pollingCredentialPath("key-1", "rt-1", "handoff-1");
  }
  std::string journalPath() const { return statePath("rt-1", "journal"); }
  fs::path receiptPath() const {
    return state_ / ("update-cutover-" + base::SHA256Hex("tr-1") + ".json");
  }

  // A worker that registered as worker-1 and stopped, leaving this journal.
  void leaveStoppedWorker(const workerhttp::JournalState& journal = {}) {
    auto client = workerhttp::Client::New({.BaseURL = backend_->URL(),
                                           .Token = workerrun::kAccountToken,
                                           .IdentityPath = statePath("", "poll-identity"),
                                           .CredentialPath = credentialPath(),
                                           .JournalPath = journalPath()});
    ASSERT_TRUE(client) << client.error().message();
    workercore::Registration registration;
    registration.Name = "stopped";
    registration.WorkerID = "worker-1";
    registration.RuntimeInfo = std::map<std::string, std::string>{{"runtime_id", "rt-1"}};
    auto worker = (*client)->Register(base::Context::Background(), registration);
    ASSERT_TRUE(worker) << worker.error().message();
    client->reset();
    testsupport::WriteFileText(journalPath(), workerhttp::EncodeJournal(journal));
  }

  // The managed environment of the stopped worker; `more` adds or replaces variables.
  std::vector<std::string> env(const std::vector<std::string>& more = {}) const {
    std::vector<std::string> all = {"QUORBEL_MANAGER_INSTANCE_ID=manager-1",
                                    "QUORBEL_REGISTERED_WORKER_ID=worker-1",
                                    "QUORBEL_RUNTIME_HANDOFF_ID=handoff-1"};
    all.insert(all.end(), more.begin(), more.end());
    return harness_.ManagedEnvironment("rt-1", all);
  }

  json request() const { return workerrun::StoppedSourceRequestSample(); }

  struct Outcome {
    int code = -1;
    std::vector<std::string> lines;  // Standard output.
    std::string errors;
    pid_t pid = 0;
  };
  // Runs the subcommand with `input` on standard input (a line feed follows it unless
  // input is empty).
  Outcome reconcile(const std::string& input, std::vector<std::string> environment,
                    std::vector<std::string> extra = {}) const {
    std::vector<std::string> argv = {WORKER_PATH, "reconcile-update-journal"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    testsupport::ProcessUnderTest process(argv, std::move(environment));
    if (!input.empty()) process.Send(input);
    process.EndInput();
    Outcome outcome;
    while (auto line = process.NextLine()) outcome.lines.push_back(*line);
    outcome.code = process.Wait();
    outcome.errors = process.Errors();
    outcome.pid = process.pid();
    return outcome;
  }
  Outcome reconcile(const json& body) const { return reconcile(body.dump(), env()); }

  // A control request to the worker's socket, as the Manager sends it: an answer that
  // outlived its connection's deadline is fetched again from the replay cache with the
  // same line, until `giveUp` (a bound against a hung test).
  json control(const std::string& id, const std::string& operation,
               std::chrono::steady_clock::time_point giveUp) const {
    const std::string socket = (state_ / "control.sock").string();
    const std::string line = controltest::Line(controltest::Request(id, operation));
    json answer = json::parse(controltest::Exchange(socket, line), nullptr, false);
    while (answer.is_discarded() && std::chrono::steady_clock::now() < giveUp)
      answer = json::parse(controltest::Exchange(socket, line), nullptr, false);
    return answer;
  }

  bool fenceRecordOf(pid_t pid) const {
    return fs::exists(state_ / ("worker-fence-" + std::to_string(pid) + ".json"));
  }

  // Starts the source: the managed worker as the Manager runs it, with its control
  // channel; `more` as env's.
  void startSource(const std::vector<std::string>& more = {}) {
    std::vector<std::string> all = {
        "QUORBEL_MANAGER_CONTROL_SOCKET=" + (state_ / "control.sock").string(),
        "QUORBEL_MANAGER_CONTROL_NONCE=" + std::string(controltest::kNonce)};
    all.insert(all.end(), more.begin(), more.end());
    source_.emplace(
        std::vector<std::string>{WORKER_PATH, "run", "-name", "source", "-poll-interval", "100ms"},
        env(all));
  }

  struct HandedOver {
    json receipt;  // What the interrupted source left beside its journal.
    json request;  // The reconciliation request for it, with the receipt's identity.
  };
  // Hands the source over as the Manager does: the drain, the interruption asked again
  // while it is not ready (until a bound against a hung test), SIGTERM and the exit.
  // `afterFirst`, when given, gets the first interruption's answer before it is asked
  // again. A step that fails fails the test (check with ASSERT_NO_FATAL_FAILURE).
  void handOverSource(HandedOver& handed,
                      const std::function<void(const json& answer)>& afterFirst = nullptr) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    json prepared = control("req-1", "prepare_drain", giveUp);
    ASSERT_EQ(prepared["ok"], true) << prepared.dump();
    json interrupted = control("req-2", "interrupt_for_update", giveUp);
    if (afterFirst) afterFirst(interrupted);
    for (int attempt = 3;
         interrupted["result"]["ready"] == false && std::chrono::steady_clock::now() < giveUp;
         ++attempt)
      interrupted = control("req-" + std::to_string(attempt), "interrupt_for_update", giveUp);
    ASSERT_EQ(interrupted["result"]["ready"], true) << interrupted.dump() << "\n"
                                                    << source_->Errors();
    source_->Signal(SIGTERM);
    EXPECT_EQ(source_->Wait(), 1);
    handed.receipt = json::parse(testsupport::ReadFileText(receiptPath()).value_or(""), nullptr,
                                 /*allow_exceptions=*/false);
    ASSERT_TRUE(handed.receipt.is_object()) << "no receipt at " << receiptPath();
    handed.request = request();
    for (const char* key : {"source_pid", "source_pid_start_time", "manifest_sha256"})
      handed.request[key] = handed.receipt[key];
  }

  workerrun::WorkerHarness harness_{WORKER_PATH};
  fakebackend::FakeBackendServer* backend_ = harness_.HasBackend() ? &harness_.Backend() : nullptr;
  fs::path state_ = harness_.StateDir();
  std::optional<testsupport::ProcessUnderTest> source_;  // Ends before the backend does.
};

TEST_F(ReconcileUpdateJournalTest, TheRequestDecidesTheExitCode) {
  leaveStoppedWorker();
  auto padded = [this](std::size_t size) {
    std::string text = request().dump();
    text.resize(size - 1, ' ');  // The line feed Send adds is the last byte.
    return text;
  };
  auto changed = [this](const char* key, json value) {
    json body = request();
    body[key] = std::move(value);
    return body.dump();
  };
  const struct {
    const char* name;
    std::string input;
    int wantCode;
    std::string wantError;  // The start of the failure line; empty for success.
  } cases[] = {
      {"Empty", "", 2, "stopped Worker reconciliation request must be nonempty JSON up to 64 KiB"},
      {"ExactlyTheLimit", padded(65536), 0, ""},
      {"OneByteOver", padded(65537), 2,
       "stopped Worker reconciliation request must be nonempty JSON up to 64 KiB"},
      {"ExtraKey", changed("extra", 1), 2, "invalid stopped Worker reconciliation request"},
      {"TwoObjects", request().dump() + request().dump(), 2,
       "stopped Worker reconciliation request must contain one JSON value"},
      {"TrailingWhiteSpace", request().dump() + " \t ", 0, ""},
      {"NulAndGarbage", request().dump() + std::string("\0garbage", 8), 2,
       "stopped Worker reconciliation request must contain one JSON value"},
      {"UpperCaseDigest", changed("manifest_sha256", std::string(64, 'A')), 2,
       "stopped Worker reconciliation request has incomplete exact source identity"},
      {"ShortDigest", changed("manifest_sha256", std::string(63, 'a')), 2,
       "stopped Worker reconciliation request has incomplete exact source identity"},
      {"GenerationZero", changed("expected_generation", 0), 2,
       "stopped Worker reconciliation request has incomplete exact source identity"},
      {"AnotherRuntime", changed("runtime_id", "rt-2"), 1,
       "stopped Worker reconciliation scope does not match the managed process"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome outcome = reconcile(c.input, env());
    EXPECT_EQ(outcome.code, c.wantCode) << outcome.errors;
    if (c.wantError.empty()) {
      EXPECT_EQ(outcome.lines.size(), 1u);
      continue;
    }
    EXPECT_TRUE(outcome.lines.empty());
    EXPECT_EQ(outcome.errors.rfind("quorbel-worker: " + c.wantError, 0), 0u) << outcome.errors;
  }
}

TEST_F(ReconcileUpdateJournalTest, TheEnvironmentMustBeTheManagedSourcesOwn) {
  leaveStoppedWorker();
  const struct {
    const char* name;
    std::vector<std::string> more;
    std::vector<std::string> arguments;
    int wantCode;
    std::string wantError;
    // Refused before the request is read: no request is sent, as the worker may be gone
    // before a write would reach it.
    bool beforeTheRequest = false;
  } cases[] = {
      {"NotManaged",
       {"QUORBEL_MANAGER_MANAGED=0"},
       {},
       1,
       "stopped Worker journal reconciliation requires a managed Worker context",
       true},
      {"StateDirectoryWithTrailingSlash",
       {"QUORBEL_MANAGER_STATE_DIR=" + state_.string() + "/"},
       {},
       1,
       "stopped Worker reconciliation scope does not match the managed process"},
      {"StateDirectoryWithDots",
       {"QUORBEL_MANAGER_STATE_DIR=" + state_.string() + "/../state"},
       {},
       1,
       "stopped Worker reconciliation scope does not match the managed process"},
      {"AnotherHandoff",
       {"QUORBEL_RUNTIME_HANDOFF_ID=handoff-2"},
       {},
       1,
       "stopped Worker reconciliation scope does not match the managed process"},
      {"NoBackend", {"QUORBEL_API_URL= "}, {}, 1, "managed Backend URL is unavailable"},
      {"FurtherArgument", {}, {"now"}, 2, "reconcile-update-journal takes no arguments", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome outcome =
        reconcile(c.beforeTheRequest ? "" : request().dump(), env(c.more), c.arguments);
    EXPECT_EQ(outcome.code, c.wantCode);
    EXPECT_EQ(outcome.errors, "quorbel-worker: " + c.wantError + "\n");
  }
}

TEST_F(ReconcileUpdateJournalTest, AMissingTokenOrARefusedHandoffIsNeverAnAuthenticationExit) {
  leaveStoppedWorker();
  backend_->AddFault({"POST", "/worker/runtime/handoffs/handoff-1/source-reporting-credential"},
                     fakebackend::StatusFault(401, "unauthorized", "token expired"));
  Outcome refused = reconcile(request());
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.errors,
            "quorbel-worker: request exact stopped Worker reporting credential: POST "
            "/worker/runtime/handoffs/handoff-1/source-reporting-credential: backend returned "
            "401: token expired\n");
  EXPECT_FALSE(fenceRecordOf(refused.pid));

  testsupport::WriteFileText(harness_.Home() / "config.json", R"({"token":" "})");
  Outcome missing = reconcile(request());
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.errors, "quorbel-worker: managed account authorization is missing\n");
  EXPECT_FALSE(fenceRecordOf(missing.pid));
}

TEST_F(ReconcileUpdateJournalTest, TheFactsLineComesAlsoWhenTheJournalIsNotLeftClean) {
  workerhttp::JournalState journal;
  for (std::uint64_t sequence : {1u, 2u}) {
    workercore::Report report;
    report.SessionID = "s1";
    report.CommandID = "c" + std::to_string(sequence);
    report.Status = "running";
    journal.pendingReports.Append({.Sequence = sequence, .Report = report});
  }
  leaveStoppedWorker(journal);
  backend_->State().Handoffs().PutSessionOwner("s1", "worker-1", "rt-1", 1);
  fakebackend::Fault down = fakebackend::StatusFault(503, "", "down");
  down.Times = 0;
  backend_->AddFault({"POST", "/worker/sessions/s1/output"}, down);

  Outcome outcome = reconcile(request());
  EXPECT_EQ(outcome.code, 1);
  ASSERT_EQ(outcome.lines.size(), 1u);
  json facts = json::parse(outcome.lines[0]);
  EXPECT_EQ(facts["unflushed"], 2);
  EXPECT_EQ(facts["worker_id"], "worker-1");
  EXPECT_NE(outcome.errors.find("\nstopped Worker journal retains 2 publication facts\n"),
            std::string::npos)
      << outcome.errors;
  EXPECT_FALSE(fs::exists(receiptPath()));
}

// The whole cut-over: a managed worker is prepared and interrupted for an update,
// stopped, and its journal reconciled, twice.
TEST_F(ReconcileUpdateJournalTest, AnInterruptedWorkerIsReconciledAfterItStops) {
  // The first poll hands the worker a session's event cursor, which it journals.
  backend_->State().Polls().Deliver({{"id", "cursor-s1"},
                                     {"session_id", "s1"},
                                     {"event_cursor_version", "session-event-cursor/v1"},
                                     {"log_epoch", 1},
                                     {"latest_seq", 3}});
  backend_->State().Handoffs().PutSessionOwner("s1", "worker-1", "rt-1", 1);
  startSource();
  // A second poll starts only once the first one's cursor is journaled.
  ASSERT_TRUE(backend_->Log().WaitForMatching("GET", "/worker/poll", 2, std::chrono::minutes(1)));
  HandedOver handed;
  ASSERT_NO_FATAL_FAILURE(handOverSource(handed));
  const json& left = handed.receipt;
  EXPECT_FALSE(left.contains("handoff_id"));

  Outcome first = reconcile(handed.request);
  ASSERT_EQ(first.code, 0) << first.errors;
  ASSERT_EQ(first.lines.size(), 1u);
  json facts = json::parse(first.lines[0]);
  EXPECT_EQ(facts["journal_sha256"], left["journal_sha256"]);
  EXPECT_EQ(facts["unflushed"], 0);
  const std::string receipt = testsupport::ReadFileText(receiptPath()).value_or("");
  json written = json::parse(receipt);
  EXPECT_EQ(written["handoff_id"], "handoff-1");
  EXPECT_EQ(written["source_stop_proof_sha256"], handed.request["source_stop_proof_sha256"]);
  EXPECT_EQ(written["source_pid"], left["source_pid"]);
  EXPECT_EQ(written["journal_path_sha256"], left["journal_path_sha256"]);

  const std::string journalBefore = testsupport::ReadFileText(journalPath()).value_or("");
  Outcome second = reconcile(handed.request);
  EXPECT_EQ(second.code, 0) << second.errors;
  EXPECT_EQ(second.lines, first.lines);
  EXPECT_EQ(testsupport::ReadFileText(receiptPath()).value_or(""), receipt);
  EXPECT_EQ(testsupport::ReadFileText(journalPath()).value_or(""), journalBefore);
}

// The Manager hands a worker over while its codex streams behind a backend that answers
// events late, and the agent confirms the interruption (its turn's end) only 3 s after it
// read it, streaming on meanwhile and then silent for a while, so that the worker has
// read all there is well before the agent is done. Every item the agent wrote before its
// confirmation reaches the backend once and in order by the end of the reconciliation,
// and neither the interruption nor the reconciliation says the journal was complete
// before it was.
struct HandOverCase {
  const char* name;
  // The backend holds the start's report until the first interruption has answered, so
  // that the update's gate closes while the start, its session already registered, is
  // still admitted.
  bool duringTheStartsReport = false;
  friend void PrintTo(const HandOverCase& row, std::ostream* out) { *out << row.name; }
};
class HandOverTest : public ReconcileUpdateJournalTest,
                     public testing::WithParamInterface<HandOverCase> {};

TEST_P(HandOverTest, KeepsWhatTheAgentWroteUntilItConfirmed) {
  backend_->State().Handoffs().PutSessionOwner("s1", "worker-1", "rt-1", 1);
  fakebackend::Fault late;
  late.Kind = fakebackend::FaultKind::Delay;
  late.Delay = std::chrono::milliseconds(300);
  late.Times = 0;
  backend_->AddFault({"POST", "/worker/sessions/s1/events"}, late);
  testsupport::Gate report;
  std::atomic<bool> reportSeen = false;
  if (GetParam().duringTheStartsReport) {
    backend_->SetRequestObserver([&](const fakebackend::RecordedRequest& request) {
      if (request.Method == "POST" && request.Path == "/worker/sessions/s1/output" &&
          !reportSeen.exchange(true))
        (void)report.Pass(base::Context::Background());
    });
  }
  // Whatever happens below, the held report goes on before the backend stops.
  struct releaseAtEnd {
    testsupport::Gate& report;
    fakebackend::FakeBackendServer& backend;
    ~releaseAtEnd() {
      report.Release();
      backend.SetRequestObserver(nullptr);
    }
  } release{report, *backend_};
  testsupport::TempDir sync;
  const std::string ready = (sync.path() / "ready").string();
  ASSERT_EQ(::mkfifo(ready.c_str(), 0600), 0);
  testsupport::FakeAgentRun codex("FAKE_CODEX",
                                  workerrun::StreamingCodex({.Ready = ready,
                                                             .NotifyAfter = 200,
                                                             .EveryMS = 2,
                                                             .ConfirmAfterMS = 3000,
                                                             .QuietBeforeConfirmMS = 1000}));
  std::vector<std::string> more = {"QUORBEL_CODEX_EXECUTABLE=" +
                                   testsupport::FakeAgentProgram("fake-codex").string()};
  for (const std::string& variable : codex.Variables()) more.push_back(variable);
  startSource(more);
  // Addressed to the managed worker's own runtime, as the backend routes them.
  workerrun::SessionCommands session("s1", "codex", "rt-1");
  harness_.Offer(session.Start("work", harness_.TemporarySessionFolder("s1"), /*temporary=*/true));
  ASSERT_EQ(testsupport::ReadFileText(ready), "done\n");
  HandedOver handed;
  if (!GetParam().duringTheStartsReport) {
    ASSERT_NO_FATAL_FAILURE(handOverSource(handed));
  } else {
    ASSERT_TRUE(report.WaitForEntered(1));
    ASSERT_NO_FATAL_FAILURE(handOverSource(handed, [&](const json& first) {
      EXPECT_EQ(first["result"]["reason"], "native_operation_in_flight") << first.dump();
      report.Release();
    }));
  }

  Outcome reconciled = reconcile(handed.request);
  ASSERT_EQ(reconciled.code, 0) << reconciled.errors;
  ASSERT_EQ(reconciled.lines.size(), 1u);
  EXPECT_EQ(json::parse(reconciled.lines[0])["unflushed"], 0);

  std::vector<std::string> ids;
  for (const json& event : backend_->State().Events().Events("s1"))
    if (std::string id = workerrun::ToolCallID(event); !id.empty()) ids.push_back(id);
  const std::vector<std::string> emitted = workerrun::EmittedToolItemIDs(codex.Log());
  ASSERT_FALSE(emitted.empty());
  EXPECT_EQ(emitted.back(), "last") << "the agent did not confirm the interruption\n"
                                    << source_->Errors();
  const auto differ = std::ranges::mismatch(ids, emitted);
  EXPECT_EQ(ids, emitted) << ids.size() << " of " << emitted.size()
                          << " items at the backend, the first difference at "
                          << (differ.in1 - ids.begin()) << "\n"
                          << source_->Errors();
}

INSTANTIATE_TEST_SUITE_P(Table, HandOverTest,
                         testing::Values(HandOverCase{"WhileItStreams"},
                                         HandOverCase{"WhileItsStartIsReported",
                                                      /*duringTheStartsReport=*/true}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
