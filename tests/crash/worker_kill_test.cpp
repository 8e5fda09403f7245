// The real worker, managed, against the fake backend and fake-claude, killed with
// SIGKILL at chosen points and started again under the same runtime id, or its journal
// handed over to reconcile-update-journal: the backend must converge with nothing lost
// and nothing done twice.
//
// A request kill point is the fake backend's request observer, which runs on the
// server thread as a request arrives and before it is answered: it kills the worker
// there and waits for it to be dead, then the request either takes effect (the worker
// died after sending it, before the acknowledgement) or is refused by a one-time fault
// (it died before the request took effect). A journal-save kill point is the creation
// of the save's temporary file. The worker itself carries no test hook. Each point runs
// in several rounds whose agent writes more before its answer and whose journal kill
// falls on a later save, so the kill meets the worker's threads at other moments.
#include <signal.h>
#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "crash/managed_worker_test_support.h"
#include "support/fake_backend/convergence_check.h"
#include "support/kill_support.h"
#include "support/worker_run/stopped_source_request_sample.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using crashtest::kExecution;
using crashtest::kSession;

// Polls after the restart before the backend's state is judged: every poll first
// replays the journal's outstanding work, so by then the replay ran more than once.
constexpr std::size_t kPollsToConverge = 4;
// Rounds per kill point; kept small, since every round starts the worker twice.
constexpr int kRounds = 3;

// The execution of the boundary input, the session's second turn.
constexpr const char* kBoundaryExecution = "e2";
constexpr const char* kBoundaryPath = "/worker/sessions/s1/turn-boundaries/b1";

enum class Trigger { Request, JournalSave };

struct KillPoint {
  const char* name;
  Trigger trigger;
  const char* method = "";  // The request the worker dies on.
  std::string path = "";
  bool applied = false;   // Whether that request then takes effect.
  bool boundary = false;  // Whether the session's second turn comes as a turn boundary.
  // Whether the answer comes only with the turn's result, so that it is staged together
  // with the commit, under one save, rather than as it arrives.
  bool answerInResult = false;
};

const KillPoint kKillPoints[] = {
    {"ClaimSentNotApplied", Trigger::Request, "POST", "/worker/session-executions/e1/claim"},
    {"ClaimAppliedNotAcknowledged", Trigger::Request, "POST", "/worker/session-executions/e1/claim",
     true},
    {"NativeStartAppliedNotAcknowledged", Trigger::Request, "POST",
     "/worker/session-executions/e1/native-started", true},
    {"EventBatchInFlightApplied", Trigger::Request, "POST", "/worker/sessions/s1/events", true},
    {"EventBatchInFlightNotApplied", Trigger::Request, "POST", "/worker/sessions/s1/events"},
    {"TerminalCommitStagedNotApplied", Trigger::Request, "POST",
     "/worker/session-executions/e1/terminal-commit"},
    {"TerminalCommitAppliedNotAcknowledged", Trigger::Request, "POST",
     "/worker/session-executions/e1/terminal-commit", true},
    {"BoundarySuccessorOpenedNotAcknowledged", Trigger::Request, "PUT",
     std::string(kBoundaryPath) + "/successor", true, true},
    {"BoundaryInputsClaimedNotAcknowledged", Trigger::Request, "POST",
     std::string(kBoundaryPath) + "/session-executions/claim", true, true},
    {"BoundaryInputReceiptNotApplied", Trigger::Request, "PUT",
     std::string(kBoundaryPath) + "/input-receipt", false, true},
    {"BoundaryInputReceiptAppliedNotAcknowledged", Trigger::Request, "PUT",
     std::string(kBoundaryPath) + "/input-receipt", true, true},
    {"JournalSave", Trigger::JournalSave},
    {"ResultAnswerCommitStagedNotApplied", Trigger::Request, "POST",
     "/worker/session-executions/e1/terminal-commit", false, false, true},
    {"ResultAnswerJournalSave", Trigger::JournalSave, "", "", false, false, true},
};

const KillPoint& pointNamed(std::string_view name) {
  for (const KillPoint& point : kKillPoints)
    if (point.name == name) return point;
  std::abort();  // Only names from the table above are asked for.
}

// Counted over the whole suite for the summary line.
std::set<std::string> killPointsTried;
std::atomic<int> kills{0};
std::atomic<int> restarts{0};
std::atomic<int> handOvers{0};
std::atomic<int> anomalies{0};

class CrashSummary : public testing::Environment {
 public:
  void TearDown() override {
    // The suite may run as shards side by side; each counts its own share.
    const char* shard = std::getenv("GTEST_SHARD_INDEX");
    const char* shards = std::getenv("GTEST_TOTAL_SHARDS");
    const std::string part =
        shard && shards ? std::string(" (shard ") + shard + " of " + shards + ")" : "";
    std::printf(
        "crash suite%s: %zu kill points tried in %d kills, %d restarts, %d journal "
        "hand-overs, %d anomalies\n",
        part.c_str(), killPointsTried.size(), kills.load(), restarts.load(), handOvers.load(),
        anomalies.load());
  }
};
const auto* const kSummary = testing::AddGlobalTestEnvironment(new CrashSummary);

// fake-claude's turn of a round: `round` more lines before the answer, which comes as
// a message of its own unless only the result carries it.
json roundTurn(int round, const std::string& answer, bool inResultOnly) {
  json turn = {{{"echo", true}}, {{"tool", "Read"}}};
  for (int line = 1; line <= round; ++line)
    turn.push_back({{"assistant", answer + " part " + std::to_string(line)}});
  if (!inResultOnly) turn.push_back({{"assistant", answer}});
  turn.push_back({{"result", answer}});
  return turn;
}

class KillTest : public crashtest::ManagedWorkerTest {
 protected:
  void SetUp() override {
    // Agents of a killed worker become this test's children, so it can see and reap
    // them instead of leaving them to whatever init the machine has.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    ManagedWorkerTest::SetUp();
  }
  void TearDown() override {
    backend_->SetRequestObserver({});
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 0), 0);
  }

  // Kills `worker` on the first `point` request, waits for its death, and lets the
  // request take effect or refuses it as the point says.
  void armRequestKill(const KillPoint& point, pid_t worker) {
    if (!point.applied)
      backend_->AddFault({point.method, point.path},
                         fakebackend::StatusFault(503, "", "unavailable"));
    auto fired = std::make_shared<std::atomic<bool>>(false);
    backend_->SetRequestObserver([method = std::string(point.method), path = point.path, worker,
                                  fired](const fakebackend::RecordedRequest& r) {
      if (r.Method != method || r.Path != path || fired->exchange(true)) return;
      ::kill(worker, SIGKILL);
      crashtest::WaitUntilDead(worker);
    });
  }

  // Starts the worker, gives it the session's work and kills it at `point` in `round`;
  // returns the dead worker's pid once it is reaped.
  pid_t runUntilKilled(const KillPoint& point, int round, std::vector<std::string> more = {}) {
    killPointsTried.insert(point.name);
    ++kills;
    useTurns({roundTurn(round, "the answer", point.answerInResult),
              roundTurn(round, "the second answer", point.answerInResult)});
    std::optional<crashtest::JournalSaveKill> saveKill;
    // Each round's journal kill falls three saves later than the previous one.
    if (point.trigger == Trigger::JournalSave) saveKill.emplace(state_, 1 + 3 * round);
    auto first = startWorker(std::move(more));
    const pid_t dead = first->pid();
    if (saveKill) saveKill->Arm(dead);
    if (point.trigger == Trigger::Request) armRequestKill(point, dead);
    offerStart();
    if (point.boundary) offerBoundaryOnceIdle();
    if (!crashtest::EndsWithin(dead, std::chrono::minutes(2))) {
      ADD_FAILURE() << point.name << " never came";
      first->Signal(SIGKILL);
    }
    EXPECT_EQ(first->Wait(), 128 + SIGKILL) << first->Errors();
    backend_->SetRequestObserver({});

    // No agent of the dead worker may hold its journal's lock (or any state file), once
    // a start it was making has reached the agent's exec.
    expect(crashtest::ChildrenLeaveImageWithin(WORKER_PATH, std::chrono::minutes(1)),
           "a child of the killed worker never reached its exec");
    expect(crashtest::JournalLocksAreFree(state_), "the journal lock outlived its worker");
    for (pid_t orphan : crashtest::ChildrenOfThisTest())
      expect(!crashtest::HoldsFileUnder(orphan, state_),
             "an agent inherited a state file descriptor");
    return dead;
  }

  // Once the first turn ended, the session's second input comes as turn boundary b1
  // of the first turn's result.
  void offerBoundaryOnceIdle() {
    if (!waitFor("POST", "/worker/session-executions/e1/terminal-commit", 1)) return;
    backend_->State().Executions().Put(kBoundaryExecution, kSession, "c2", 1);
    json input = {{"id", "c2"},
                  {"session_id", kSession},
                  {"type", "input"},
                  {"tool", "claude"},
                  {"runtime_id", crashtest::kRuntimeID},
                  {"worker_route_generation", 1},
                  {"execution_id", kBoundaryExecution},
                  {"execution_revision", 1},
                  {"prompt", "follow-up"},
                  {"prompt_origin", "human_chat_v1"},
                  {"boundary_id", "b1"},
                  {"input_seq", 1}};
    fakebackend::FakeBoundary boundary;
    boundary.ID = "b1";
    boundary.SessionID = kSession;
    boundary.InputSeqs = {1};
    boundary.Inputs = {input};
    backend_->State().Boundaries().Put(boundary);
    backend_->State().Polls().Deliver(input);
  }

  // Acting as the Manager: stops the groups of the dead worker's last manifest, then
  // checks that no agent of it is left.
  void stopDeadWorkersGroups(pid_t dead, pid_t current) {
    const fs::path manifest = state_ / ("native-ownership-" + std::to_string(dead) + ".json");
    auto text = testsupport::ReadFileText(manifest);
    ASSERT_TRUE(text) << manifest;
    const json last = json::parse(*text);
    for (const json& group : last["groups"]) {
      const pid_t id = group["group_id"].get<pid_t>();
      ASSERT_GT(id, 1) << "a manifest group id that would signal more than one group";
      crashtest::KillGroupOfThisTest(id);
    }
    for (pid_t orphan : crashtest::ChildrenOfThisTest()) {
      if (orphan == current) continue;
      if (crashtest::ReapWithin(orphan, std::chrono::minutes(1))) continue;
      expect(false, "agent " + std::to_string(orphan) + " of the killed worker still runs");
    }
  }

  std::vector<std::string> executions(const KillPoint& point) const {
    if (point.boundary) return {kExecution, kBoundaryExecution};
    return {kExecution};
  }

  crashtest::ConvergenceCheck check() {
    return crashtest::ConvergenceCheck(*backend_,
                                       [this](const std::string& what) { expect(false, what); });
  }

  void expect(bool holds, const std::string& what) {
    if (holds) return;
    ++anomalies;
    ADD_FAILURE() << what;
  }
};

class WorkerKillTest : public KillTest,
                       public testing::WithParamInterface<std::tuple<KillPoint, int>> {};

TEST_P(WorkerKillTest, ARestartedWorkerConvergesWithNothingLostOrDoneTwice) {
  const auto& [point, round] = GetParam();
  const pid_t dead = runUntilKilled(point, round);

  const std::size_t registrations = logged("POST", "/worker/register");
  const std::size_t polls = logged("GET", "/worker/poll");
  auto second = startWorker();
  ++restarts;
  // It registers only once it holds the journal lock, and it fails at once when the
  // lock is taken.
  ASSERT_TRUE(waitFor("POST", "/worker/register", registrations + 1)) << second->Errors();
  ASSERT_TRUE(waitFor("GET", "/worker/poll", polls + kPollsToConverge)) << second->Errors();
  stopDeadWorkersGroups(dead, second->pid());
  check().All(kSession, executions(point));
  expect(!crashtest::JournalSaveLeftOver(state_), "a torn journal save was left behind");

  second->Signal(SIGTERM);
  EXPECT_EQ(second->Wait(), 1);
}

INSTANTIATE_TEST_SUITE_P(KillPoints, WorkerKillTest,
                         testing::Combine(testing::ValuesIn(kKillPoints),
                                          testing::Range(0, kRounds)),
                         [](const auto& row) {
                           return std::string(std::get<0>(row.param).name) + "_Round" +
                                  std::to_string(std::get<1>(row.param));
                         });

// The turn's answer is staged as it arrives, long before the turn ends (here the agent
// never ends it): a worker killed between the staging and the turn's commit has the
// answer in its journal, and started again it delivers it.
TEST_F(KillTest, AStagedAnswerKilledBeforeItsCommitArrivesAfterRestart) {
  constexpr std::string_view kAnswer = "the staged answer";
  killPointsTried.insert("StagedAnswerBeforeCommit");
  ++kills;
  // fake-codex: the turn starts, its answer arrives as a completed agent message, and
  // the turn never completes.
  auto turnEvent = [](std::string method, json params) {
    params["threadId"] = "t1";
    params["turnId"] = "u1";
    return json{{"send", {{"method", std::move(method)}, {"params", std::move(params)}}}};
  };
  const json turn = json::array(
      {json{{"respond", {{"result", {{"turn", {{"id", "u1"}}}}}}}},
       turnEvent("item/completed",
                 {{"item", {{"type", "agentMessage"}, {"id", "m1"}, {"text", kAnswer}}}}),
       json{{"hang", true}}});
  const testsupport::FakeAgentRun codex(
      "FAKE_CODEX",
      {{"methods",
        {{"thread/start", json::array({json::array(
                              {json{{"respond", {{"result", {{"thread", {{"id", "t1"}}}}}}}}})})},
         {"turn/start", json::array({turn})}}}});
  std::vector<std::string> withCodex = codex.Variables();
  withCodex.push_back("QUORBEL_CODEX_EXECUTABLE=" +
                      testsupport::FakeAgentProgram("fake-codex").string());
  auto first = startWorker(withCodex);
  const pid_t dead = first->pid();
  offerStart("codex");
  const bool staged = crashtest::HoldsOnceSavedWithin(
      state_,
      [&] {
        std::optional<json> saved = journal();
        return saved && saved->contains("terminal_events") &&
               (*saved)["terminal_events"].dump().find(kAnswer) != std::string::npos;
      },
      std::chrono::minutes(2));
  first->Signal(SIGKILL);
  EXPECT_EQ(first->Wait(), 128 + SIGKILL) << first->Errors();
  EXPECT_TRUE(staged) << "the staged answer never reached the journal";

  const std::size_t polls = logged("GET", "/worker/poll");
  auto second = startWorker(withCodex);
  ++restarts;
  ASSERT_TRUE(waitFor("GET", "/worker/poll", polls + kPollsToConverge)) << second->Errors();
  stopDeadWorkersGroups(dead, second->pid());
  std::vector<std::string> texts;
  for (const json& event : backend_->State().Events().Events(kSession))
    texts.push_back(event.value("text", ""));
  expect(std::ranges::find(texts, kAnswer) != texts.end(),
         "the staged answer never reached the backend");
  check().All(kSession, {kExecution});

  second->Signal(SIGTERM);
  EXPECT_EQ(second->Wait(), 1);
}

// A killed worker is not started again: as for an update, the Manager hands its journal
// to reconcile-update-journal, which delivers what the journal still owes.
class JournalHandOverTest : public KillTest, public testing::WithParamInterface<KillPoint> {
 protected:
  void SetUp() override {
    KillTest::SetUp();
    backend_->State().Handoffs().PutHandoff("handoff-1", "worker-1");
    backend_->State().Handoffs().PutSessionOwner(kSession, "worker-1", crashtest::kRuntimeID, 1);
  }
  // The identity the Manager gave the worker, which the hand-over names.
  static std::vector<std::string> handOverIdentity() {
    return {"QUORBEL_MANAGER_INSTANCE_ID=manager-1", "QUORBEL_REGISTERED_WORKER_ID=worker-1",
            "QUORBEL_RUNTIME_HANDOFF_ID=handoff-1"};
  }
};

TEST_P(JournalHandOverTest, TheReconciledJournalLeavesNothingOwedOrDoneTwice) {
  const KillPoint& point = GetParam();
  const pid_t dead = runUntilKilled(point, 0, handOverIdentity());
  stopDeadWorkersGroups(dead, 0);

  json request = workerrun::StoppedSourceRequestSample();
  request["runtime_id"] = crashtest::kRuntimeID;
  request["source_pid"] = dead;
  testsupport::ProcessUnderTest reconcile({WORKER_PATH, "reconcile-update-journal"},
                                          environment(handOverIdentity()));
  ++handOvers;
  reconcile.Send(request.dump());
  reconcile.EndInput();
  std::optional<std::string> facts = reconcile.NextLine();
  ASSERT_EQ(reconcile.Wait(), 0) << reconcile.Errors();
  ASSERT_TRUE(facts);
  EXPECT_EQ(json::parse(*facts)["unflushed"], 0) << *facts;

  check().All(kSession, executions(point));
  const std::optional<fakebackend::FakeExecution> execution =
      backend_->State().Executions().Get(kExecution);
  ASSERT_TRUE(execution);
  EXPECT_EQ(execution->Phase, "succeeded");
}

// Points where the dead worker's journal holds the finished turn: its events, its
// staged terminal commit, or a commit the backend applied unbeknown to it.
INSTANTIATE_TEST_SUITE_P(KillPoints, JournalHandOverTest,
                         testing::Values(pointNamed("TerminalCommitStagedNotApplied"),
                                         pointNamed("TerminalCommitAppliedNotAcknowledged")),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
