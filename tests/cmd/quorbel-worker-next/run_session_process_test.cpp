// Whole sessions through the real executable: the worker registers with the fake
// backend, polls it, runs fake-claude for a start and an input, ends the session on a
// stop, and leaves no agent process behind when a signal ends it; claude, Codex and
// Cursor inputs that meet a running turn; a boundary input offered on every poll.
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_agent_programs.h"
#include "support/fake_backend/json_members.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/worker_run/session_commands.h"
#include "support/worker_run/worker_harness.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// True when `wanted` appears in `seen` in this order, others between them allowed.
bool inOrder(const std::vector<std::string>& seen, const std::vector<std::string>& wanted) {
  auto next = seen.begin();
  for (const std::string& one : wanted) {
    next = std::find(next, seen.end(), one);
    if (next == seen.end()) return false;
    ++next;
  }
  return true;
}

std::string printed(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

class RunSessionProcessTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(harness_.HasBackend()); }

  // An unmanaged worker that polls every 100 ms and runs the fake agent `program`
  // (named to the worker by `executableVariable`) with the scenario of `agent`, and
  // the variables `more` besides.
  testsupport::ProcessUnderTest startWorker(
      const testsupport::FakeAgentRun& agent,
      const std::string& executableVariable = "QUORBEL_CLAUDE_EXECUTABLE",
      const std::string& program = "fake-claude", std::vector<std::string> more = {}) const {
    more.push_back("QUORBEL_TOKEN=" + std::string(workerrun::kAccountToken));
    more.push_back(executableVariable + "=" + testsupport::FakeAgentProgram(program).string());
    for (const std::string& variable : agent.Variables()) more.push_back(variable);
    return harness_.Start({"run", "-poll-interval", "100ms"}, harness_.Environment(more));
  }
  // The session's events the backend holds, as "type: text", in sequence order.
  std::vector<std::string> events(const std::string& sessionID) const {
    std::vector<std::string> seen;
    for (const json& event : harness_.Backend().State().Events().Events(sessionID))
      seen.push_back(event.value("event_type", "") + ": " + event.value("text", ""));
    return seen;
  }
  std::string phase(const std::string& executionID) const {
    auto execution = harness_.Backend().State().Executions().Get(executionID);
    return execution ? execution->Phase : "unknown";
  }
  // The one terminal commit the backend received for the execution, parsed.
  json commitOf(const std::string& executionID) const {
    auto commits = harness_.Backend().Log().Matching(
        "POST", "/worker/session-executions/" + executionID + "/terminal-commit");
    EXPECT_EQ(commits.size(), 1u);
    return commits.empty() ? json() : json::parse(commits.front().Body, nullptr, false);
  }

  workerrun::WorkerHarness harness_{WORKER_PATH};
};

TEST_F(RunSessionProcessTest, StartInputAndStopRunAClaudeSessionToItsEnd) {
  testsupport::FakeAgentRun claude(
      "FAKE_CLAUDE",
      {{"session_id", "native-1"},
       {"turns",
        {{{{"echo", true}}, {{"assistant", "first answer"}}, {{"result", "first answer"}}},
         {{{"echo", true}}, {{"assistant", "second answer"}}, {{"result", "second answer"}}}}}});
  auto worker = startWorker(claude);
  ASSERT_TRUE(harness_.Registered(1));

  workerrun::SessionCommands session("s1", "claude");
  fs::path folder = harness_.TemporarySessionFolder("s1");
  harness_.Offer(session.Start("first question", folder, /*temporary=*/true));
  const std::string first = session.LastExecutionID();
  ASSERT_TRUE(
      harness_.WaitFor("POST", "/worker/session-executions/" + first + "/terminal-commit", 1));
  // The agent is the worker's one child.
  std::vector<pid_t> children = workerrun::ChildrenOf(worker.pid());
  ASSERT_EQ(children.size(), 1u);
  const pid_t agent = children[0];
  harness_.Offer(session.Input("second question"));
  const std::string second = session.LastExecutionID();
  ASSERT_TRUE(
      harness_.WaitFor("POST", "/worker/session-executions/" + second + "/terminal-commit", 1));
  harness_.Offer(session.Stop());
  // Reports: "running" for each turn, then "stopped".
  ASSERT_TRUE(harness_.WaitFor("POST", "/worker/sessions/s1/output", 3));

  // The worker registered twice: the first reply sealed a credential to its polling
  // key, which the second proved.
  EXPECT_EQ(harness_.Backend().Log().Matching("POST", "/worker/register").size(), 2u);
  EXPECT_FALSE(harness_.Backend().State().Registrations().ProvenCredential("worker-1").empty());
  std::vector<std::string> requests = harness_.RequestsBesidePolls();
  const std::string executions = "POST /worker/session-executions/";
  EXPECT_TRUE(inOrder(requests,
                      {executions + first + "/claim", executions + first + "/native-started",
                       "POST /worker/sessions/s1/events", executions + first + "/terminal-commit",
                       executions + second + "/claim", executions + second + "/native-started",
                       "POST /worker/sessions/s1/events", executions + second + "/terminal-commit",
                       "POST /worker/commands/s1-c3/receipt", "POST /worker/sessions/s1/output"}))
      << printed(requests);
  // Each typed prompt went out as soon as its turn started; each answer came with its
  // turn's terminal commit.
  EXPECT_EQ(events("s1"),
            (std::vector<std::string>{
                "user_message: first question", "assistant_message: first answer",
                "user_message: second question", "assistant_message: second answer"}));
  for (const auto& [execution, answer] :
       {std::pair{first, "first answer"}, std::pair{second, "second answer"}}) {
    SCOPED_TRACE(execution);
    json commit = commitOf(execution);
    EXPECT_EQ(commit["outcome"], "succeeded");
    EXPECT_EQ(commit["status"], "idle");
    EXPECT_EQ(commit["final_response"], answer);
    EXPECT_EQ(commit["claude_session_id"], "native-1");
    EXPECT_EQ(phase(execution), "succeeded");
  }
  json stopped = json::parse(
      harness_.Backend().Log().Matching("POST", "/worker/sessions/s1/output").back().Body);
  EXPECT_EQ(stopped["status"], "stopped");

  // One agent ran both turns, in the private folder made for the session, and the stop
  // ended it.
  EXPECT_TRUE(workerrun::WaitForExit(agent));
  std::vector<json> log = claude.Log();
  ASSERT_EQ(claude.Inputs().size(), 2u);
  EXPECT_EQ(log[0]["cwd"], folder.string());
  EXPECT_EQ(testsupport::ModeOf(folder), 0700);

  worker.Signal(SIGTERM);
  EXPECT_EQ(worker.Wait(), 1);
  std::string errors = worker.Errors();
  EXPECT_TRUE(errors.ends_with("\nquorbel-worker: context canceled\n")) << errors;
  EXPECT_TRUE(workerrun::ProcessGroupGone(agent));
}

TEST_F(RunSessionProcessTest, TerminateSignalMidTurnLeavesNoAgentBehind) {
  // The agent takes the prompt and never answers.
  testsupport::FakeAgentRun claude("FAKE_CLAUDE",
                                   {{"turns", {{{{"echo", true}}, {{"hang", true}}}}}});
  auto worker = startWorker(claude);
  ASSERT_TRUE(harness_.Registered(1));
  workerrun::SessionCommands session("s2", "claude");
  harness_.Offer(session.Start("wait", harness_.TemporarySessionFolder("s2"), /*temporary=*/true));
  // The typed prompt's event follows the agent's start.
  ASSERT_TRUE(harness_.WaitFor("POST", "/worker/sessions/s2/events", 1));
  std::vector<pid_t> children = workerrun::ChildrenOf(worker.pid());
  ASSERT_EQ(children.size(), 1u);
  const pid_t agent = children[0];

  worker.Signal(SIGTERM);
  EXPECT_EQ(worker.Wait(), 1);
  std::string errors = worker.Errors();
  EXPECT_TRUE(errors.ends_with("\nquorbel-worker: context canceled\n")) << errors;
  EXPECT_TRUE(workerrun::ProcessGroupGone(agent));
}

// A Codex turn that goes on after the agent refused an input: the refusal fails that
// input alone, and the turn's later events, its final answer among them, still reach
// the session's log.
TEST_F(RunSessionProcessTest, AnInputTheAgentRefusesLeavesTheRunningTurnsEventsFlowing) {
  auto send = [](std::string method, json params) {
    params["threadId"] = "t1";
    params["turnId"] = "u1";
    return json{{"send", {{"method", std::move(method)}, {"params", std::move(params)}}}};
  };
  // The steer's answer names no turn, which the worker takes as a refusal; then the
  // turn answers and ends.
  json steer = json::array(
      {json{{"respond", {{"result", json::object()}}}},
       send("item/completed",
            {{"item", {{"type", "agentMessage"}, {"id", "m1"}, {"text", "final answer"}}}}),
       send("turn/completed", {{"turn", {{"id", "u1"}, {"status", "completed"}}}})});
  testsupport::FakeAgentRun codex(
      "FAKE_CODEX",
      {{"methods",
        {{"thread/start", json::array({json::array(
                              {json{{"respond", {{"result", {{"thread", {{"id", "t1"}}}}}}}}})})},
         {"turn/start", json::array({json::array(
                            {json{{"respond", {{"result", {{"turn", {{"id", "u1"}}}}}}}}})})},
         {"turn/steer", json::array({steer})}}}});
  auto worker = startWorker(codex, "QUORBEL_CODEX_EXECUTABLE", "fake-codex");
  ASSERT_TRUE(harness_.Registered(1));

  workerrun::SessionCommands session("s3", "codex");
  harness_.Offer(session.Start("first question", harness_.TemporarySessionFolder("s3"),
                               /*temporary=*/true));
  const std::string first = session.LastExecutionID();
  // The typed prompt's event follows the agent's start.
  ASSERT_TRUE(harness_.WaitFor("POST", "/worker/sessions/s3/events", 1));
  harness_.Offer(session.Input("second question"));
  const std::string second = session.LastExecutionID();
  ASSERT_TRUE(
      harness_.WaitFor("POST", "/worker/session-executions/" + first + "/terminal-commit", 1));

  EXPECT_EQ(phase(second), "failed");
  std::vector<json> refusals;
  for (const auto& request :
       harness_.Backend().Log().Matching("POST", "/worker/sessions/s3/output")) {
    json body = json::parse(request.Body, nullptr, false);
    if (body.value("error_type", "") == "agent_input_failed") refusals.push_back(body);
  }
  ASSERT_EQ(refusals.size(), 1u) << printed(harness_.RequestsBesidePolls());
  EXPECT_EQ(refusals[0]["status"], "error");
  EXPECT_EQ(refusals[0]["command_id"], "s3-c2");
  json commit = commitOf(first);
  EXPECT_EQ(commit["outcome"], "succeeded");
  EXPECT_EQ(commit["final_response"], "final answer");

  worker.Signal(SIGTERM);
  EXPECT_EQ(worker.Wait(), 1);
  std::string errors = worker.Errors();
  EXPECT_EQ(errors.find("has no accepted event cursor"), std::string::npos) << errors;
  // A request is logged as it arrives, before its route applies it; the backend's
  // state is whole only once the server has finished every request it took.
  harness_.Backend().Stop();
  std::vector<std::string> seen = events("s3");
  EXPECT_TRUE(inOrder(seen, {"user_message: first question", "assistant_message: final answer"}))
      << printed(seen);
}

// One turn of the fake claude as its log tells it: the prompts it took and its answer.
struct claudeTurn {
  std::vector<std::string> prompts;
  std::string answer;
};

std::vector<claudeTurn> turnsOf(const testsupport::FakeAgentRun& claude) {
  std::vector<claudeTurn> turns;
  for (const json& record : claude.Log())
    if (record.contains("turn"))
      turns.push_back({record["turn"].get<std::vector<std::string>>(), record["answer"]});
  return turns;
}

// Inputs typed while claude works, which it answers only after the running prompt,
// several in one later turn: each input ends with the answer of the turn that took it,
// and none is settled before that answer came.
struct QueuedInputsCase {
  const char* name;
  // Inputs the fake's turns wait for, queued behind them, before they answer.
  std::vector<int> holds;
  bool afterTheStartsAnswer;  // The inputs go out once the start's turn has ended.
};

class ClaudeQueuedInputsTest : public RunSessionProcessTest,
                               public testing::WithParamInterface<QueuedInputsCase> {};

TEST_P(ClaudeQueuedInputsTest, EachInputEndsWithTheAnswerOfTheTurnThatTookIt) {
  const QueuedInputsCase& c = GetParam();
  testsupport::FakeAgentRun claude("FAKE_CLAUDE", {{"queue_inputs", c.holds}});
  auto worker = startWorker(claude);
  ASSERT_TRUE(harness_.Registered(1));
  workerrun::SessionCommands session("s5", "claude");
  harness_.Offer(session.Start("p0", harness_.TemporarySessionFolder("s5"), /*temporary=*/true));
  if (c.afterTheStartsAnswer) {
    ASSERT_TRUE(harness_.WaitForTurnEnd("s5-c1", std::chrono::seconds(60)));
  }
  std::map<std::string, std::string> commandOf = {{"p0", "s5-c1"}};
  std::map<std::string, std::string> executionOf = {{"p0", "s5-e1"}};
  for (int n = 1; n <= 5; ++n) {
    const std::string prompt = "q" + std::to_string(n);
    harness_.Offer(session.Input(prompt));
    commandOf[prompt] = "s5-c" + std::to_string(n + 1);
    executionOf[prompt] = session.LastExecutionID();
  }
  // The fake's last turn is the one that takes q5.
  std::optional<json> lastEnd = harness_.WaitForTurnEnd("s5-c6", std::chrono::seconds(60));
  ASSERT_TRUE(lastEnd) << printed(harness_.RequestsBesidePolls());
  worker.Signal(SIGTERM);
  EXPECT_EQ(worker.Wait(), 1);
  harness_.Backend().Stop();  // Every request it took is applied.

  // Every idle turn end the worker sent (commits and reports alike) and where each
  // execution was first settled, by their places among the backend's requests.
  std::vector<std::pair<std::size_t, json>> ends;
  std::map<std::string, std::size_t> settledAt;
  const std::vector<fakebackend::RecordedRequest> requests = harness_.Backend().Log().All();
  const std::string executions = "/worker/session-executions/";
  for (std::size_t at = 0; at < requests.size(); ++at) {
    const std::string& path = requests[at].Path;
    std::optional<json> body = fakebackend::ParseObject(requests[at].Body);
    const bool commit = path.ends_with("/terminal-commit");
    if ((commit || path == "/worker/sessions/s5/output") && body &&
        body->value("status", "") == "idle")
      ends.emplace_back(at, *body);
    if (path.starts_with(executions) && (commit || path.ends_with("/succeeded")))
      settledAt.try_emplace(path.substr(executions.size(), path.rfind('/') - executions.size()),
                            at);
  }
  const std::vector<claudeTurn> turns = turnsOf(claude);
  ASSERT_EQ(turns.size(), c.holds.size() + 1);
  EXPECT_EQ(ends.size(), turns.size()) << printed(harness_.RequestsBesidePolls());
  for (const claudeTurn& turn : turns) {
    SCOPED_TRACE(turn.answer);
    // One end per turn, naming the last input it took, with its answer.
    auto end = std::ranges::find_if(ends, [&](const auto& sent) {
      return sent.second.value("command_id", "") == commandOf[turn.prompts.back()];
    });
    ASSERT_NE(end, ends.end());
    EXPECT_EQ(end->second.value("final_response", ""), turn.answer);
    // Each input it took was settled once that answer went out, not before.
    for (const std::string& prompt : turn.prompts) {
      EXPECT_EQ(phase(executionOf[prompt]), "succeeded") << prompt;
      ASSERT_TRUE(settledAt.contains(executionOf[prompt])) << prompt;
      EXPECT_GE(settledAt[executionOf[prompt]], end->first) << prompt;
    }
  }
}

const QueuedInputsCase kQueuedInputsCases[] = {
    {"FiveInputsWhileTheStartsPromptRuns", {5}, false},
    {"FiveQuickInputsToAnIdleSession", {0, 4}, true},
};
INSTANTIATE_TEST_SUITE_P(Table, ClaudeQueuedInputsTest, testing::ValuesIn(kQueuedInputsCases),
                         [](const auto& row) { return std::string(row.param.name); });

// A Cursor input typed while the first turn runs, which the agent takes only after
// that turn's stop: each turn's answer reaches the session's log once, in order.
TEST_F(RunSessionProcessTest, ACursorInputTypedDuringATurnKeepsItsOwnAnswer) {
  // The worker reads transcripts only inside the agent's projects folder.
  const fs::path transcripts = harness_.Home() / ".cursor" / "projects" / "s4";
  fs::create_directories(transcripts);
  testsupport::TempDir sync;
  const std::string secondTurn = (sync.path() / "second-turn").string();
  ASSERT_EQ(::mkfifo(secondTurn.c_str(), 0600), 0);
  const json stop = {{"stop", {{"status", "completed"}}}};
  testsupport::FakeAgentRun cursor("FAKE_CURSOR",
                                   {{"turns",
                                     {{{{"session_start", json::object()}},
                                       {{"prompt_submit", json::object()}},
                                       {{"wait_typed", true}},
                                       {{"reply", "first answer"}},
                                       stop},
                                      // Only once the first turn has ended at the backend: until
                                      // then the transcript holds the first reply alone.
                                      {{{"wait_for", secondTurn}},
                                       {{"prompt_submit", json::object()}},
                                       {{"reply", "second answer"}},
                                       stop}}}});
  auto worker = startWorker(cursor, "QUORBEL_CURSOR_EXECUTABLE", "fake-cursor",
                            {"FAKE_CURSOR_TRANSCRIPTS=" + transcripts.string()});
  ASSERT_TRUE(harness_.Registered(1));

  workerrun::SessionCommands session("s4", "cursor");
  harness_.Offer(session.Start("first question", harness_.TemporarySessionFolder("s4"),
                               /*temporary=*/true, "fake-model"));
  // The typed prompt's event follows the agent's start.
  ASSERT_TRUE(harness_.WaitFor("POST", "/worker/sessions/s4/events", 1));
  harness_.Offer(session.Input("second question"));
  // The agent takes the input only after the running turn, whose end is the start's.
  std::optional<json> firstEnd = harness_.WaitForTurnEnd("s4-c1", std::chrono::seconds(60));
  ASSERT_TRUE(firstEnd) << printed(harness_.RequestsBesidePolls());
  EXPECT_EQ(firstEnd->value("final_response", ""), "first answer");
  testsupport::WriteFileText(secondTurn, "go\n");
  // The agent's second turn is the input's.
  std::optional<json> secondEnd = harness_.WaitForTurnEnd("s4-c2", std::chrono::seconds(60));
  ASSERT_TRUE(secondEnd) << printed(harness_.RequestsBesidePolls());
  EXPECT_EQ(secondEnd->value("final_response", ""), "second answer");

  worker.Signal(SIGTERM);
  EXPECT_EQ(worker.Wait(), 1);
  harness_.Backend().Stop();  // Every request it took is applied.
  std::vector<std::string> seen = events("s4");
  std::vector<std::string> answers;
  std::copy_if(seen.begin(), seen.end(), std::back_inserter(answers),
               [](const std::string& event) { return event.starts_with("assistant_message: "); });
  EXPECT_EQ(answers, (std::vector<std::string>{"assistant_message: first answer",
                                               "assistant_message: second answer"}))
      << printed(seen);
}

// The backend offers a boundary's input on every poll until it is claimed. Polls that
// come round sooner than the boundary is prepared bring the input again while the worker
// prepares it: the input runs once, and no copy of it is reported as a failure.
TEST_F(RunSessionProcessTest, ABoundaryInputOfferedAgainWhileItIsPreparedRunsOnce) {
  const std::string boundaryPath = "/worker/sessions/s6/turn-boundaries/b1";
  harness_.Backend().State().Polls().OfferUntilClaimed();
  // The preparation's first read waits for two more polls, each of which offers the
  // input again: the second begins only once the worker took the first's reply. Shared
  // with the server's threads, which may outlive a failed test's body.
  struct heldPreparation {
    std::mutex mu;
    std::condition_variable polled;
    std::optional<int> polls;  // Set once the preparation is held.
  };
  auto held = std::make_shared<heldPreparation>();
  harness_.Backend().SetRequestObserver(
      [held, boundaryPath](const fakebackend::RecordedRequest& request) {
        std::unique_lock lock(held->mu);
        if (request.Method == "GET" && request.Path == "/worker/poll") {
          if (held->polls) ++*held->polls;
          held->polled.notify_all();
        } else if (request.Method == "GET" && request.Path == boundaryPath && !held->polls) {
          held->polls = 0;
          // A bound against a hung test, not a timing assertion.
          held->polled.wait_for(lock, std::chrono::minutes(1), [&] { return *held->polls >= 2; });
        }
      });
  testsupport::FakeAgentRun claude("FAKE_CLAUDE", {{"session_id", "native-6"}});
  auto worker = startWorker(claude);
  ASSERT_TRUE(harness_.Registered(1));
  workerrun::SessionCommands session("s6", "claude");
  harness_.Offer(session.Start("first", harness_.TemporarySessionFolder("s6"), /*temporary=*/true));
  ASSERT_TRUE(harness_.WaitForTurnEnd("s6-c1", std::chrono::seconds(60)));
  json input = session.Input("second");
  input["boundary_id"] = "b1";
  input["input_seq"] = 1;
  fakebackend::FakeBoundary boundary;
  boundary.ID = "b1";
  boundary.SessionID = "s6";
  boundary.InputSeqs = {1};
  boundary.Inputs = {input};
  harness_.Backend().State().Boundaries().Put(boundary);
  harness_.Offer(input);
  ASSERT_TRUE(harness_.WaitForTurnEnd("s6-c2", std::chrono::seconds(60)))
      << printed(harness_.RequestsBesidePolls());
  // An input behind the copies: its turn ends after they were handled.
  harness_.Offer(session.Input("third"));
  ASSERT_TRUE(harness_.WaitForTurnEnd("s6-c3", std::chrono::seconds(60)))
      << printed(harness_.RequestsBesidePolls());
  worker.Signal(SIGTERM);
  EXPECT_EQ(worker.Wait(), 1);
  harness_.Backend().Stop();  // Every request it took is applied.

  {
    std::lock_guard lock(held->mu);
    ASSERT_TRUE(held->polls) << "the boundary was never prepared";
    EXPECT_GE(*held->polls, 2);
  }
  std::vector<std::string> failures;
  for (const fakebackend::RecordedRequest& request :
       harness_.Backend().Log().Matching("POST", "/worker/sessions/s6/output"))
    if (fakebackend::TextMember(json::parse(request.Body, nullptr, false), "status") == "error")
      failures.push_back(request.Body);
  EXPECT_TRUE(failures.empty()) << printed(failures);
  EXPECT_EQ(phase("s6-e2"), "succeeded");
  EXPECT_EQ(phase("s6-e3"), "succeeded");
}

}  // namespace
