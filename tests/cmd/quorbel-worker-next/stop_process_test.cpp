// Stops through the real executable against agents that do not cooperate: an agent
// that ignores the interrupt and its signals, or stops reading its input while a large
// input waits on it (with more inputs behind it than its session's queue holds). Every
// stop is answered "stopped", its turn is cancelled and the agent's process group is gone.
// And a stop behind a slow backend: what the agent emitted before it confirmed the stop
// still reaches the backend, in order.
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
#include "support/worker_run/session_commands.h"
#include "support/worker_run/worker_harness.h"

namespace {

using nlohmann::json;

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

json codexEvent(json seq) {
  return {{"method", "item/started"},
          {"params",
           {{"threadId", "t1"},
            {"turnId", "u1"},
            {"item", {{"type", "commandExecution"}, {"id", std::move(seq)}, {"command", "ls"}}}}}};
}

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
  return codexIgnoringTheInterrupt(
      json::array({turnStarted(), json{{"send", codexEvent("c1")}}, json{{"notify", ready}}}));
}

// Five events a second for as long as it lives.
json busyCodex(const std::string& ready) {
  json stream = {
      {"send", codexEvent("c{{seq}}")}, {"every_ms", 200}, {"notify_after", 2}, {"notify", ready}};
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
  std::vector<std::string> more = {
      "QUORBEL_TOKEN=" + std::string(workerrun::kAccountToken),
      std::string(c.executableVariable) + "=" + testsupport::FakeAgentProgram(c.program).string()};
  for (const std::string& variable : agent.Variables()) more.push_back(variable);
  auto worker = harness_.Start({"run", "-poll-interval", "100ms"}, harness_.Environment(more));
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
  std::vector<std::string> more = {
      "QUORBEL_TOKEN=" + std::string(workerrun::kAccountToken),
      "QUORBEL_CLAUDE_EXECUTABLE=" + testsupport::FakeAgentProgram("fake-claude").string()};
  for (const std::string& variable : agent.Variables()) more.push_back(variable);
  auto worker = harness_.Start({"run", "-poll-interval", "100ms"}, harness_.Environment(more));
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

// A codex app-server streaming a tool item every `everyMS` (0: as fast as the pipe takes
// them) until the interrupt comes, or `count` went out (0: no such end), and confirming
// the interrupt after one last item: it writes to `ready` once `notifyAfter` items went
// out.
json streamingCodexConfirmingTheInterrupt(const std::string& ready, int everyMS, int notifyAfter,
                                          int count) {
  json stream = {{"send", codexEvent("c{{seq}}")},
                 {"every_ms", everyMS},
                 {"until", "turn/interrupt"},
                 {"notify_after", notifyAfter},
                 {"notify", ready}};
  if (count > 0) stream["count"] = count;
  json completed = {
      {"method", "turn/completed"},
      {"params", {{"threadId", "t1"}, {"turn", {{"id", "u1"}, {"status", "interrupted"}}}}}};
  json methods = json::object();
  methods["thread/start"] =
      json::array({json::array({json{{"respond", {{"result", {{"thread", {{"id", "t1"}}}}}}}}})});
  methods["turn/start"] =
      json::array({json::array({turnStarted(), json{{"stream", std::move(stream)}}})});
  methods["turn/interrupt"] = json::array({json::array(
      {json{{"send", codexEvent("last")}}, json{{"respond", {{"result", json::object()}}}},
       json{{"send", std::move(completed)}}})});
  return {{"methods", std::move(methods)}};
}

// The "tool_call_id" found anywhere in `value`; empty when none is.
std::string toolCallID(const json& value) {
  if (value.is_object()) {
    auto id = value.find("tool_call_id");
    if (id != value.end() && id->is_string()) return id->get<std::string>();
  }
  if (!value.is_structured()) return {};
  for (const json& inner : value) {
    std::string found = toolCallID(inner);
    if (!found.empty()) return found;
  }
  return {};
}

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
  testsupport::FakeAgentRun agent(
      "FAKE_CODEX", streamingCodexConfirmingTheInterrupt(ready, c.everyMS, c.notifyAfter, c.count));
  std::vector<std::string> more = {
      "QUORBEL_TOKEN=" + std::string(workerrun::kAccountToken),
      "QUORBEL_CODEX_EXECUTABLE=" + testsupport::FakeAgentProgram("fake-codex").string()};
  for (const std::string& variable : agent.Variables()) more.push_back(variable);
  auto worker = harness_.Start({"run", "-poll-interval", "100ms"}, harness_.Environment(more));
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
    if (std::string id = toolCallID(event); !id.empty()) ids.push_back(id);
  ASSERT_FALSE(ids.empty());
  EXPECT_GT(ids.size(), static_cast<std::size_t>(c.notifyAfter));
  std::vector<std::string> want;
  for (std::size_t seq = 1; seq < ids.size(); ++seq) want.push_back("c" + std::to_string(seq));
  want.push_back("last");
  const auto differ = std::ranges::mismatch(ids, want);
  EXPECT_EQ(ids, want) << ids.size() << " ids, the first difference at "
                       << (differ.in1 - ids.begin()) << ": "
                       << (differ.in1 == ids.end() ? "(end)" : *differ.in1) << "\n"
                       << worker.Errors();

  worker.Signal(SIGTERM);
  EXPECT_EQ(worker.Wait(), 1) << worker.Errors();
}

INSTANTIATE_TEST_SUITE_P(Table, StopBehindASlowBackendTest,
                         testing::Values(SlowBackendCase{"ItemsApart", 20, 50, 0,
                                                         std::chrono::milliseconds(100)},
                                         SlowBackendCase{"AFloodOfItems", 0, 3000, 3000,
                                                         std::chrono::milliseconds(300)}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
