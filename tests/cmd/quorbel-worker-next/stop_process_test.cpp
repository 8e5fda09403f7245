// Stops through the real executable against agents that do not cooperate: an agent
// that ignores the interrupt and its signals, or stops reading its input while a large
// input waits on it (with more inputs behind it than its session's queue holds). Every
// stop is answered "stopped", its turn is cancelled and the agent's process group is gone.
// An agent that answers the interrupt with an end of its turn confirms the stop. And a
// stop behind a slow backend: what the agent emitted before it confirmed the stop still
// reaches the backend, in order, however long it wrote on before it confirmed; and a stop
// that finds the turn over (behind such a backlog, or before a late reply) keeps the turn
// as it ended, then ends the session.
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_agent_programs.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/worker_run/codex_streams.h"
#include "support/worker_run/session_commands.h"
#include "support/worker_run/worker_harness.h"

namespace {

using nlohmann::json;

// The worker under `harness`, polling every 100 ms, whose `tool` runs the fake `program`
// with `agent`'s scenario; `more` adds variables.
testsupport::ProcessUnderTest startWorker(const workerrun::WorkerHarness& harness,
                                          const testsupport::FakeAgentRun& agent,
                                          const std::string& executableVariable,
                                          const std::string& program,
                                          std::vector<std::string> more = {}) {
  more.push_back("QUORBEL_TOKEN=" + std::string(workerrun::kAccountToken));
  more.push_back(executableVariable + "=" + testsupport::FakeAgentProgram(program).string());
  for (const std::string& variable : agent.Variables()) more.push_back(variable);
  return harness.Start({"run", "-poll-interval", "100ms"}, harness.Environment(more));
}

// What the agent does, given the FIFO it writes to once the stop may come.
struct HostileAgent {
  const char* name;
  const char* tool;
  const char* prefix;  // The fake's variables.
  const char* program;
  const char* executableVariable;
  json (*scenario)(const std::string& ready);
  bool largeInput;  // The stop comes behind a large input the agent does not read.
};

// A codex app-server whose turn starts as `turn` says, and which never answers the
// interrupt.
json codexIgnoringTheInterrupt(json turn) {
  json thread = json::array({json{{"respond", {{"result", {{"thread", {{"id", "t1"}}}}}}}}});
  json methods = json::object();
  methods["thread/start"] = json::array({std::move(thread)});
  methods["turn/start"] = json::array({std::move(turn)});
  methods["turn/interrupt"] = json::array({json::array()});
  return {{"ignore_signals", json::array({"INT", "TERM"})}, {"methods", std::move(methods)}};
}

json turnStarted() { return {{"respond", {{"result", {{"turn", {{"id", "u1"}}}}}}}}; }

// One event, then silence.
json silentCodex(const std::string& ready) {
  return codexIgnoringTheInterrupt(json::array(
      {turnStarted(), json{{"send", workerrun::CodexToolItem("c1")}}, json{{"notify", ready}}}));
}

// Five events a second for as long as it lives.
json busyCodex(const std::string& ready) {
  json stream = {{"send", workerrun::CodexToolItem("c{{seq}}")},
                 {"every_ms", 200},
                 {"notify_after", 2},
                 {"notify", ready}};
  return codexIgnoringTheInterrupt(json::array({turnStarted(), json{{"stream", stream}}}));
}

// Steps that read the start of the next input, say so, and then read nothing more.
json stopReading(const std::string& ready) {
  return json::array({json{{"read_bytes", 1024}}, json{{"notify", ready}}, json{{"hang", true}}});
}

// Takes the first prompt, then stops reading during its turn.
json unreadingClaude(const std::string& ready) {
  json turn = stopReading(ready);
  turn.insert(turn.begin(), json{{"echo", true}});
  return {{"ignore_signals", json::array({"INT", "TERM"})},
          {"turns", json::array({std::move(turn)})}};
}

constexpr HostileAgent kHostileAgents[] = {
    {"SilentCodexIgnoringTheInterrupt", "codex", "FAKE_CODEX", "fake-codex",
     "QUORBEL_CODEX_EXECUTABLE", silentCodex, false},
    {"BusyCodexIgnoringTheInterrupt", "codex", "FAKE_CODEX", "fake-codex",
     "QUORBEL_CODEX_EXECUTABLE", busyCodex, false},
    {"ClaudeNotReadingALargeInput", "claude", "FAKE_CLAUDE", "fake-claude",
     "QUORBEL_CLAUDE_EXECUTABLE", unreadingClaude, true},
};

class StopProcessTest : public testing::TestWithParam<HostileAgent> {
 protected:
  void SetUp() override { ASSERT_TRUE(harness_.HasBackend()); }

  workerrun::WorkerHarness harness_{WORKER_PATH};
};

TEST_P(StopProcessTest, TheStopIsAnsweredAndTheAgentIsGone) {
  const HostileAgent& c = GetParam();
  testsupport::TempDir sync;
  const std::string ready = (sync.path() / "ready").string();
  ASSERT_EQ(::mkfifo(ready.c_str(), 0600), 0);
  testsupport::FakeAgentRun agent(c.prefix, c.scenario(ready));
  auto worker = startWorker(harness_, agent, std::string(c.executableVariable), c.program);
  ASSERT_TRUE(harness_.Registered(1));

  workerrun::SessionCommands session("s1", c.tool);
  harness_.Offer(session.Start("work", harness_.TemporarySessionFolder("s1"), /*temporary=*/true));
  const std::string startCommand = "s1-c1";
  std::vector<std::string> cancelled = {session.LastExecutionID()};
  if (c.largeInput) {
    ASSERT_TRUE(harness_.WaitFor(
        "POST", "/worker/session-executions/" + session.LastExecutionID() + "/native-started", 1));
    harness_.Offer(session.Input(std::string(300 * 1024, 'x')));
    cancelled.push_back(session.LastExecutionID());
  }
  // The agent is under way: its turn runs (and the large input is being written to it).
  EXPECT_EQ(testsupport::ReadFileText(ready), "done\n");
  const std::vector<pid_t> agents = workerrun::ChildrenOf(worker.pid());
  ASSERT_FALSE(agents.empty());

  harness_.Offer(session.Stop());
  std::optional<json> ended = harness_.WaitForTurnEnd(startCommand, std::chrono::seconds(60));
  ASSERT_TRUE(ended) << "the stop was never answered\n" << worker.Errors();
  EXPECT_EQ((*ended)["status"], "stopped") << ended->dump();
  for (const std::string& execution : cancelled)
    EXPECT_TRUE(
        harness_.WaitFor("POST", "/worker/session-executions/" + execution + "/cancelled", 1))
        << execution;
  for (pid_t pid : agents) {
    EXPECT_TRUE(workerrun::WaitForExit(pid)) << pid;
    EXPECT_TRUE(workerrun::ProcessGroupGone(pid)) << pid;
  }

  worker.Signal(SIGTERM);
  EXPECT_EQ(worker.Wait(), 1) << worker.Errors();
}

INSTANTIATE_TEST_SUITE_P(Table, StopProcessTest, testing::ValuesIn(kHostileAgents),
                         [](const auto& row) { return std::string(row.param.name); });

// An agent whose turn runs when the stop comes, and which answers the interrupt with an
// end of its turn in a shape its protocol allows. That answer confirms the stop and
// answers nothing: the stop is answered for the running command, its execution is
// cancelled, and the session ends with its agent's process group.
struct InterruptAnswer {
  const char* name;
  json onInterrupt;  // fake-claude's steps on SIGINT.
};

// The agents ended while the worker ran on (the stop closed their session), and once
// the worker has stopped, which joins every session's close, none of their groups is left.
void expectAgentsEndedWithTheirSession(testsupport::ProcessUnderTest& worker,
                                       const std::vector<pid_t>& agents) {
  for (pid_t pid : agents) EXPECT_TRUE(workerrun::WaitForExit(pid)) << pid;
  worker.Signal(SIGTERM);
  EXPECT_EQ(worker.Wait(), 1) << worker.Errors();
  for (pid_t pid : agents) EXPECT_TRUE(workerrun::ProcessGroupGone(pid)) << pid;
}

json abortedResult() {
  return {{"result", ""}, {"stop_reason", ""}, {"terminal_reason", "aborted_streaming"}};
}

class InterruptAnswerProcessTest : public testing::TestWithParam<InterruptAnswer> {
 protected:
  void SetUp() override { ASSERT_TRUE(harness_.HasBackend()); }

  workerrun::WorkerHarness harness_{WORKER_PATH};
};

TEST_P(InterruptAnswerProcessTest, ClaudesAnswerToTheInterruptConfirmsTheStop) {
  testsupport::TempDir sync;
  const std::string ready = (sync.path() / "ready").string();
  ASSERT_EQ(::mkfifo(ready.c_str(), 0600), 0);
  json turn = json::array({json{{"echo", true}}, json{{"assistant", "partial work"}},
                           json{{"notify", ready}}, json{{"hang", true}}});
  testsupport::FakeAgentRun agent(
      "FAKE_CLAUDE", {{"on_interrupt", GetParam().onInterrupt}, {"turns", json::array({turn})}});
  auto worker = startWorker(harness_, agent, "QUORBEL_CLAUDE_EXECUTABLE", "fake-claude");
  ASSERT_TRUE(harness_.Registered(1));

  workerrun::SessionCommands session("s1", "claude");
  harness_.Offer(session.Start("work", harness_.TemporarySessionFolder("s1"), /*temporary=*/true));
  const std::string execution = session.LastExecutionID();
  EXPECT_EQ(testsupport::ReadFileText(ready), "done\n");  // The turn runs.
  const std::vector<pid_t> agents = workerrun::ChildrenOf(worker.pid());
  ASSERT_FALSE(agents.empty());

  harness_.Offer(session.Stop());
  std::optional<json> ended = harness_.WaitForTurnEnd("s1-c1", std::chrono::seconds(60));
  ASSERT_TRUE(ended) << "the stop was never answered\n" << worker.Errors();
  EXPECT_EQ(ended->value("status", ""), "stopped") << ended->dump();
  EXPECT_EQ(ended->value("final_response", ""), "") << ended->dump();
  EXPECT_TRUE(
      harness_.WaitFor("POST", "/worker/session-executions/" + execution + "/cancelled", 1));
  expectAgentsEndedWithTheirSession(worker, agents);
  const std::vector<std::string> requests = harness_.RequestsBesidePolls();
  EXPECT_EQ(std::ranges::count(requests,
                               "POST /worker/session-executions/" + execution + "/terminal-commit"),
            0);
  EXPECT_EQ(
      std::ranges::count(requests, "POST /worker/session-executions/" + execution + "/succeeded"),
      0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, InterruptAnswerProcessTest,
    testing::Values(InterruptAnswer{"AbortedResult", json::array({abortedResult()})},
                    InterruptAnswer{"AbortedResultAndExit",
                                    json::array({abortedResult(), json{{"exit", 0}}})}),
    [](const auto& row) { return std::string(row.param.name); });

// A Cursor turn whose Stop hook came before the stop, while its reply reaches the
// transcript only later (the agent writes it after its turn's stop): the stop finds the
// turn over, so the turn ends as it did, its reply committed with it once the transcript
// holds it; then the stop ends the idle session, answered for no command.
TEST(StopAfterTheTurnEndedTest, ACursorTurnOverAtTheStopKeepsItsLateReply) {
  workerrun::WorkerHarness harness(WORKER_PATH);
  ASSERT_TRUE(harness.HasBackend());
  // The worker reads transcripts only inside the agent's projects folder.
  const std::filesystem::path transcripts = harness.Home() / ".cursor" / "projects" / "s1";
  std::filesystem::create_directories(transcripts);
  testsupport::TempDir sync;
  const std::string stopped = (sync.path() / "stopped").string();
  const std::string replyDue = (sync.path() / "reply-due").string();
  ASSERT_EQ(::mkfifo(stopped.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(replyDue.c_str(), 0600), 0);
  testsupport::FakeAgentRun cursor("FAKE_CURSOR", {{"turns",
                                                    {{{{"session_start", json::object()}},
                                                      {{"prompt_submit", json::object()}},
                                                      {{"stop", {{"status", "completed"}}}},
                                                      {{"notify", stopped}},
                                                      {{"wait_for", replyDue}},
                                                      {{"reply", "the late reply"}}}}}});
  auto worker = startWorker(harness, cursor, "QUORBEL_CURSOR_EXECUTABLE", "fake-cursor",
                            {"FAKE_CURSOR_TRANSCRIPTS=" + transcripts.string()});
  ASSERT_TRUE(harness.Registered(1));

  workerrun::SessionCommands session("s1", "cursor");
  harness.Offer(session.Start("the question", harness.TemporarySessionFolder("s1"),
                              /*temporary=*/true, "fake-model"));
  EXPECT_EQ(testsupport::ReadFileText(stopped), "done\n");  // The turn's Stop hook came.
  const std::vector<pid_t> agents = workerrun::ChildrenOf(worker.pid());
  ASSERT_FALSE(agents.empty());
  harness.Offer(session.Stop());
  // The worker took the stop; only then does the reply reach the transcript.
  ASSERT_TRUE(harness.WaitFor("POST", "/worker/commands/s1-c2/receipt", 1));
  testsupport::WriteFileText(replyDue, "go\n");

  std::optional<json> ended = harness.WaitForTurnEnd("s1-c1", std::chrono::seconds(60));
  ASSERT_TRUE(ended) << "the turn never ended\n" << worker.Errors();
  EXPECT_EQ(ended->value("status", ""), "idle") << ended->dump();
  EXPECT_EQ(ended->value("outcome", ""), "succeeded") << ended->dump();
  EXPECT_EQ(ended->value("final_response", ""), "the late reply") << ended->dump();
  std::optional<json> answered = harness.WaitForTurnEnd("", std::chrono::seconds(60));
  ASSERT_TRUE(answered) << "the stop was never answered\n" << worker.Errors();
  EXPECT_EQ(answered->value("status", ""), "stopped") << answered->dump();
  expectAgentsEndedWithTheirSession(worker, agents);
}

// A claude agent reads its first prompt and then nothing more; inputs of 100 KB come,
// as many as its unread input and its session's queue hold, or one more, then a stop.
// The stop is delivered and answered for the turn, every input is answered once (one
// that found no room in the queue "failed", with nothing of it sent; the rest
// "cancelled" with the turn), and the worker goes on polling: another session starts.
struct QueueCase {
  const char* name;
  int inputs;
};

class FullQueueStopProcessTest : public testing::TestWithParam<QueueCase> {
 protected:
  void SetUp() override { ASSERT_TRUE(harness_.HasBackend()); }

  workerrun::WorkerHarness harness_{WORKER_PATH};
};

TEST_P(FullQueueStopProcessTest, TheStopIsAnsweredAndEveryInputOnce) {
  constexpr int kHeld = 33;  // One input being written, and 32 queued behind it.
  const QueueCase& c = GetParam();
  testsupport::TempDir sync;
  const std::string ready = (sync.path() / "ready").string();
  ASSERT_EQ(::mkfifo(ready.c_str(), 0600), 0);
  testsupport::FakeAgentRun agent("FAKE_CLAUDE", unreadingClaude(ready));
  auto worker = startWorker(harness_, agent, "QUORBEL_CLAUDE_EXECUTABLE", "fake-claude");
  ASSERT_TRUE(harness_.Registered(1)) << worker.Errors();

  workerrun::SessionCommands session("s1", "claude");
  harness_.Offer(session.Start("work", harness_.TemporarySessionFolder("s1"), /*temporary=*/true));
  std::vector<std::string> wantFinished = {"/worker/session-executions/" +
                                           session.LastExecutionID() + "/cancelled"};
  ASSERT_TRUE(harness_.WaitFor(
      "POST", "/worker/session-executions/" + session.LastExecutionID() + "/native-started", 1));
  for (int i = 1; i <= c.inputs; ++i) {
    harness_.Offer(session.Input(std::string(100 * 1024, 'x')));
    wantFinished.push_back("/worker/session-executions/" + session.LastExecutionID() +
                           (i <= kHeld ? "/cancelled" : "/failed"));
  }
  // The agent holds the first input's write: the rest wait in the queue.
  EXPECT_EQ(testsupport::ReadFileText(ready), "done\n");

  harness_.Offer(session.Stop());
  std::optional<json> ended = harness_.WaitForTurnEnd("s1-c1", std::chrono::seconds(60));
  ASSERT_TRUE(ended) << "the stop was never answered\n" << worker.Errors();
  EXPECT_EQ((*ended)["status"], "stopped") << ended->dump();
  for (const std::string& finished : wantFinished)
    EXPECT_TRUE(harness_.WaitFor("POST", finished, 1)) << finished;

  workerrun::SessionCommands other("s2", "claude");
  harness_.Offer(other.Start("more", harness_.TemporarySessionFolder("s2"), /*temporary=*/true));
  EXPECT_TRUE(harness_.WaitFor(
      "POST", "/worker/session-executions/" + other.LastExecutionID() + "/native-started", 1));

  worker.Signal(SIGTERM);
  EXPECT_EQ(worker.Wait(), 1) << worker.Errors();
  const std::vector<std::string> requests = harness_.RequestsBesidePolls();
  for (int i = 1; i <= c.inputs + 1; ++i) {
    const std::string execution = "/worker/session-executions/s1-e" + std::to_string(i) + "/";
    EXPECT_EQ(std::ranges::count_if(requests,
                                    [&](const std::string& request) {
                                      return request == "POST " + execution + "cancelled" ||
                                             request == "POST " + execution + "failed";
                                    }),
              1)
        << execution;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, FullQueueStopProcessTest,
                         testing::Values(QueueCase{"ExactlyFull", 33}, QueueCase{"OneTooMany", 34}),
                         [](const auto& row) { return std::string(row.param.name); });

// How the agent streams and how late the backend answers each batch of its events.
struct SlowBackendCase {
  const char* name;
  int everyMS;
  int notifyAfter;
  // How many items the agent streams at most (0: until the interrupt). A flood is held
  // to its length, so that how much the worker holds at the stop, and how long the slow
  // backend takes for it, does not hang on how fast the machine runs the agent.
  int count;
  std::chrono::milliseconds late;
  // How long the agent streams on after it answered the interrupt, before it ends its
  // turn (0: the interrupt ends its stream).
  int confirmAfterMS = 0;
};

// The backend answers each batch of session events late, as over the internet: the
// worker lags behind an agent that streams faster than that, and at the stop it holds a
// backlog (the agent's read-ahead and the journal's unsent events).
class StopBehindASlowBackendTest : public testing::TestWithParam<SlowBackendCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(harness_.HasBackend());
    fakebackend::Fault late;
    late.Kind = fakebackend::FaultKind::Delay;
    late.Delay = GetParam().late;
    late.Times = 0;
    harness_.Backend().AddFault({"POST", "/worker/sessions/s1/events"}, late);
  }

  workerrun::WorkerHarness harness_{WORKER_PATH};
};

TEST_P(StopBehindASlowBackendTest, EveryItemBeforeTheConfirmationReachesTheBackendInOrder) {
  const SlowBackendCase& c = GetParam();
  testsupport::TempDir sync;
  const std::string ready = (sync.path() / "ready").string();
  ASSERT_EQ(::mkfifo(ready.c_str(), 0600), 0);
  testsupport::FakeAgentRun agent("FAKE_CODEX",
                                  workerrun::StreamingCodex({.Ready = ready,
                                                             .NotifyAfter = c.notifyAfter,
                                                             .EveryMS = c.everyMS,
                                                             .Count = c.count,
                                                             .ConfirmAfterMS = c.confirmAfterMS}));
  auto worker = startWorker(harness_, agent, "QUORBEL_CODEX_EXECUTABLE", "fake-codex");
  ASSERT_TRUE(harness_.Registered(1));

  workerrun::SessionCommands session("s1", "codex");
  harness_.Offer(session.Start("work", harness_.TemporarySessionFolder("s1"), /*temporary=*/true));
  EXPECT_EQ(testsupport::ReadFileText(ready), "done\n");
  harness_.Offer(session.Stop());
  std::optional<json> ended = harness_.WaitForTurnEnd("s1-c1", std::chrono::seconds(60));
  ASSERT_TRUE(ended) << "the stop was never answered\n" << worker.Errors();
  EXPECT_EQ((*ended)["status"], "stopped") << ended->dump();
  // Each poll sends what the journal still holds first: once a poll arrived after the
  // stop's answer, every event journalled before it is at the backend.
  const std::size_t polls = harness_.Backend().Log().Matching("", "/worker/poll").size();
  ASSERT_TRUE(harness_.WaitFor("", "/worker/poll", polls + 1));

  std::vector<std::string> ids;
  for (const json& event : harness_.Backend().State().Events().Events("s1"))
    if (std::string id = workerrun::ToolCallID(event); !id.empty()) ids.push_back(id);
  const std::vector<std::string> want = workerrun::EmittedToolItemIDs(agent.Log());
  ASSERT_GT(want.size(), static_cast<std::size_t>(c.notifyAfter));
  EXPECT_EQ(want.back(), "last");
  const auto differ = std::ranges::mismatch(ids, want);
  EXPECT_EQ(ids, want) << ids.size() << " ids, the first difference at "
                       << (differ.in1 - ids.begin()) << ": "
                       << (differ.in1 == ids.end() ? "(end)" : *differ.in1) << "\n"
                       << worker.Errors();
  // Nothing failed: sends that outlast their bound behind the slow backend are no failure.
  EXPECT_EQ(worker.Errors().find("held at the stop failed"), std::string::npos) << worker.Errors();

  worker.Signal(SIGTERM);
  EXPECT_EQ(worker.Wait(), 1) << worker.Errors();
}

INSTANTIATE_TEST_SUITE_P(
    Table, StopBehindASlowBackendTest,
    testing::Values(SlowBackendCase{"ItemsApart", 20, 50, 0, std::chrono::milliseconds(100)},
                    SlowBackendCase{"AFloodOfItems", 0, 3000, 3000, std::chrono::milliseconds(300)},
                    SlowBackendCase{"ItemsUntilALateConfirmation", 5, 50, 0,
                                    std::chrono::milliseconds(300), 1500}),
    [](const auto& row) { return std::string(row.param.name); });

// A codex that floods its turn with `items` tool items, gives its answer and completes the
// turn, then writes to `written`; it answers an interrupt as codex does once its turn is
// over.
json codexDoneBeforeTheStop(const std::string& written, int items) {
  json answer = {{"method", "item/completed"},
                 {"params",
                  {{"threadId", "t1"},
                   {"turnId", "u1"},
                   {"item", {{"type", "agentMessage"}, {"id", "m1"}, {"text", "the answer"}}}}}};
  json completed = {
      {"method", "turn/completed"},
      {"params", {{"threadId", "t1"}, {"turn", {{"id", "u1"}, {"status", "completed"}}}}}};
  json turn = json::array(
      {turnStarted(),
       {{"stream",
         {{"send", workerrun::CodexToolItem("c{{seq}}")}, {"every_ms", 0}, {"count", items}}}},
       {{"join_streams", true}},
       {{"send", std::move(answer)}},
       {{"send", std::move(completed)}},
       {{"notify", written}}});
  json refused = {
      {"respond", {{"error", {{"code", -32600}, {"message", "no active turn to interrupt"}}}}}};
  json methods = json::object();
  methods["thread/start"] =
      json::array({json::array({json{{"respond", {{"result", {{"thread", {{"id", "t1"}}}}}}}}})});
  methods["turn/start"] = json::array({std::move(turn)});
  methods["turn/interrupt"] = json::array({json::array({std::move(refused)})});
  return {{"methods", std::move(methods)}};
}

// The agent's turn is over when the stop comes, but the worker, behind a backend that
// answers events late, still holds thousands of its events, more than its client's event
// list takes: codex's refusal of the interrupt waits behind them. The stop finds nothing
// to stop all the same: the turn is committed as it ended, with its answer, every item
// reaches the backend once and in order, and then the stop ends the session, answered
// for no command. However slowly the worker takes the backlog (it may reach the turn's
// end only after the stop's grace, once it closed the agent), the end the agent wrote is
// the turn's.
TEST(StopAfterTheTurnEndedTest, ABacklogDoesNotTurnTheEndedTurnIntoAStoppedOne) {
  constexpr int kItems = 8000;
  workerrun::WorkerHarness harness(WORKER_PATH);
  ASSERT_TRUE(harness.HasBackend());
  fakebackend::Fault late;
  late.Kind = fakebackend::FaultKind::Delay;
  late.Delay = std::chrono::milliseconds(200);
  late.Times = 0;
  harness.Backend().AddFault({"POST", "/worker/sessions/s1/events"}, late);
  testsupport::TempDir sync;
  const std::string written = (sync.path() / "written").string();
  ASSERT_EQ(::mkfifo(written.c_str(), 0600), 0);
  testsupport::FakeAgentRun agent("FAKE_CODEX", codexDoneBeforeTheStop(written, kItems));
  auto worker = startWorker(harness, agent, "QUORBEL_CODEX_EXECUTABLE", "fake-codex");
  ASSERT_TRUE(harness.Registered(1));

  workerrun::SessionCommands session("s1", "codex");
  harness.Offer(session.Start("work", harness.TemporarySessionFolder("s1"), /*temporary=*/true));
  EXPECT_EQ(testsupport::ReadFileText(written), "done\n");
  const std::vector<pid_t> agents = workerrun::ChildrenOf(worker.pid());
  ASSERT_FALSE(agents.empty());
  harness.Offer(session.Stop());
  std::optional<json> ended = harness.WaitForTurnEnd("s1-c1", std::chrono::minutes(2));
  ASSERT_TRUE(ended) << "the turn never ended\n" << worker.Errors();
  EXPECT_EQ(ended->value("status", ""), "idle") << ended->dump();
  EXPECT_EQ(ended->value("outcome", ""), "succeeded") << ended->dump();
  EXPECT_EQ(ended->value("final_response", ""), "the answer") << ended->dump();
  std::optional<json> answered = harness.WaitForTurnEnd("", std::chrono::minutes(2));
  ASSERT_TRUE(answered) << "the stop was never answered\n" << worker.Errors();
  EXPECT_EQ(answered->value("status", ""), "stopped") << answered->dump();
  for (pid_t pid : agents) EXPECT_TRUE(workerrun::WaitForExit(pid)) << pid;

  std::vector<std::string> ids;
  std::string last;
  for (const json& event : harness.Backend().State().Events().Events("s1")) {
    if (std::string id = workerrun::ToolCallID(event); !id.empty()) ids.push_back(id);
    last = event.value("text", "");
  }
  std::vector<std::string> want;
  for (int seq = 1; seq <= kItems; ++seq) want.push_back("c" + std::to_string(seq));
  EXPECT_EQ(ids, want);
  EXPECT_EQ(last, "the answer");

  worker.Signal(SIGTERM);
  EXPECT_EQ(worker.Wait(), 1);
}

}  // namespace
