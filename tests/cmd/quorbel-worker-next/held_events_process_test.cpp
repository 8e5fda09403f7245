// The real executable ended while a fake codex streams tool calls, by SIGTERM or by a
// 401 on its poll: every call the worker had read from the agent reaches the backend
// once and in order (in that life, or from the journal in the next), and a worker whose
// loops have nothing left to do exits without waiting out its shutdown grace. An agent
// that writes faster than a slow backend takes its events gets no further ahead of the
// journal than the worker's bounds let it. A claude turn answered just before SIGTERM
// keeps its answer. A stop for a session the next life has no agent for is answered
// behind the calls the last life kept, and the poll does not wait for them.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_agent_programs.h"
#include "support/fake_backend/faults.h"
#include "support/fake_backend/json_members.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/worker_run/session_commands.h"
#include "support/worker_run/worker_harness.h"

namespace {

using nlohmann::json;
using testing::HasSubstr;
using testing::Not;
using namespace std::chrono_literals;

// The calls the agent streams before the test ends the worker.
constexpr int kCalls = 300;
// The worker's own grace for its loops at shutdown (workerapp's LoopShutdownGrace).
constexpr auto kLoopShutdownGrace = 8s;

json send(std::string method, json params) {
  params["threadId"] = "t1";
  params["turnId"] = "u1";
  return {{"send", {{"method", std::move(method)}, {"params", std::move(params)}}}};
}

// Thread t1, turn u1: `count` tool calls c1, c2, ... as fast as the pipe takes them,
// the FIFO `written` told once they all went out; a steered input is echoed after them.
json streamingCodex(const std::string& written, int count = kCalls) {
  json call =
      send("item/started",
           {{"item", {{"type", "commandExecution"}, {"id", "c{{seq}}"}, {"command", "ls"}}}});
  json steer =
      json::array({send("item/completed", {{"item",
                                            {{"type", "userMessage"},
                                             {"id", "um-1"},
                                             {"clientId", "{{params.clientUserMessageId}}"}}}}),
                   {{"respond", {{"result", {{"turnId", "u1"}}}}}}});
  return {
      {"methods",
       {{"thread/start",
         json::array({json::array({{{"respond", {{"result", {{"thread", {{"id", "t1"}}}}}}}}})})},
        {"turn/start",
         json::array({json::array({{{"respond", {{"result", {{"turn", {{"id", "u1"}}}}}}}},
                                   {{"stream",
                                     {{"send", call["send"]},
                                      {"count", count},
                                      {"notify_after", count},
                                      {"notify", written}}}}})})},
        {"turn/steer", json::array({steer})}}}};
}

struct EndCase {
  const char* name;
  bool unauthorized;  // A 401 on the poll; else SIGTERM.
  // Each events POST answered this late, so that the worker still holds calls at its
  // end; without, it is ended once every call reached the backend, its loop idle.
  std::chrono::milliseconds eventsDelay;
};

class HeldEventsFixture : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(harness_.HasBackend());
    harness_.PrepareManaged();
  }

  // Managed, so that its journal outlives it: the next life sends what it kept.
  testsupport::ProcessUnderTest startWorker(
      const testsupport::FakeAgentRun& agent,
      const std::string& executableVariable = "QUORBEL_CODEX_EXECUTABLE",
      const char* program = "fake-codex") const {
    std::vector<std::string> more = {executableVariable + "=" +
                                     testsupport::FakeAgentProgram(program).string()};
    for (const std::string& variable : agent.Variables()) more.push_back(variable);
    return harness_.Start({"run", "-poll-interval", "100ms"},
                          harness_.ManagedEnvironment(workerrun::kCommandsRuntimeID, more));
  }

  // Starts the session on the streaming codex of `written` and waits until the worker
  // has read every call: the input's echo follows them on the agent's output, so once
  // the backend holds its "running" report, all are read.
  void readEveryCall(workerrun::SessionCommands& session, const std::string& written) const {
    harness_.Offer(session.Start("go", harness_.TemporarySessionFolder("s1"), /*temporary=*/true));
    ASSERT_EQ(testsupport::ReadFileText(written), "done\n");
    harness_.Offer(session.Input("more"));
    ASSERT_TRUE(harness_.WaitFor("POST", "/worker/sessions/s1/output", 2));
  }

  // Waits until the backend holds `count` calls, looking again after each events POST
  // or second (the log may note a POST before its events are kept); false after two
  // minutes, a bound against a hung test rather than a timing assertion.
  bool waitForCalls(std::size_t count) const {
    const auto giveUp = std::chrono::steady_clock::now() + 2min;
    while (calls().size() < count) {
      if (std::chrono::steady_clock::now() > giveUp) return false;
      (void)harness_.Backend().Log().WaitForMatching("POST", "/worker/sessions/s1/events",
                                                     posts() + 1, 1s);
    }
    return true;
  }
  std::size_t posts() const {
    return harness_.Backend().Log().Matching("POST", "/worker/sessions/s1/events").size();
  }
  // Waits until the worker polled once more.
  bool nextPoll() const {
    return harness_.WaitFor("GET", "/worker/poll",
                            harness_.Backend().Log().Matching("GET", "/worker/poll").size() + 1);
  }

  // The ids of the tool calls the backend holds for the session, in sequence order.
  std::vector<std::string> calls() const {
    std::vector<std::string> ids;
    for (const json& event : harness_.Backend().State().Events().Events("s1"))
      if (event.value("event_type", "") == "tool_call")
        ids.push_back(event["payload"].value("tool_call_id", ""));
    return ids;
  }

  // Each events POST answered this late.
  void slowEvents(std::chrono::milliseconds delay) {
    fakebackend::Fault late;
    late.Kind = fakebackend::FaultKind::Delay;
    late.Delay = delay;
    late.Times = 0;
    harness_.Backend().AddFault({"POST", "/worker/sessions/s1/events"}, late);
  }

  // In the next life: polls until the backend holds `count` calls (or a bound against a
  // hung test), the journal's replay sending what the last life kept.
  void awaitReplay(std::size_t count) const {
    for (int look = 0; calls().size() < count && look < 600 && nextPoll(); ++look) {
    }
  }

  workerrun::WorkerHarness harness_{WORKER_PATH};
};

class HeldEventsProcessTest : public HeldEventsFixture,
                              public testing::WithParamInterface<EndCase> {};

TEST_P(HeldEventsProcessTest, EveryCallReadReachesTheBackendAndTheWorkerEndsPromptly) {
  const EndCase& c = GetParam();
  testsupport::TempDir sync;
  const std::string written = (sync.path() / "written").string();
  ASSERT_EQ(::mkfifo(written.c_str(), 0600), 0);
  testsupport::FakeAgentRun codex("FAKE_CODEX", streamingCodex(written));
  if (c.eventsDelay > 0ms) slowEvents(c.eventsDelay);
  auto worker = startWorker(codex);
  ASSERT_TRUE(harness_.Registered(1));
  workerrun::SessionCommands session("s1", "codex");
  ASSERT_NO_FATAL_FAILURE(readEveryCall(session, written));
  if (c.eventsDelay == 0ms) {
    ASSERT_TRUE(waitForCalls(kCalls));
  }

  const auto ended = std::chrono::steady_clock::now();
  if (c.unauthorized) {
    fakebackend::Fault rejected;
    rejected.Status = 401;
    rejected.Times = 0;
    harness_.Backend().AddFault({"GET", "/worker/poll"}, rejected);
  } else {
    worker.Signal(SIGTERM);
  }
  std::optional<int> exited = worker.WaitFor(60s);  // A way out of a hung test only.
  ASSERT_TRUE(exited) << worker.Errors();
  const auto took = std::chrono::steady_clock::now() - ended;
  // With nothing left to send, nothing is left for the loop once its agent is closed;
  // behind a backlog, the loop leaves what it has journalled to the next life rather
  // than wait out the grace on sending it.
  if (c.eventsDelay == 0ms) {
    EXPECT_LT(took, kLoopShutdownGrace / 2) << worker.Errors();
  }
  EXPECT_THAT(worker.Errors(), Not(HasSubstr("session loops did not end")));

  std::vector<std::string> want;
  for (int seq = 1; seq <= kCalls; ++seq) want.push_back("c" + std::to_string(seq));
  harness_.Backend().Faults().Clear();
  auto next = startWorker(codex);
  awaitReplay(want.size());
  std::vector<std::string> got = calls();
  std::string missing;
  for (const std::string& id : want)
    if (std::find(got.begin(), got.end(), id) == got.end()) missing += " " + id;
  EXPECT_EQ(got, want) << "missing:" << missing << "\n"
                       << worker.Errors() << "\nnext:\n"
                       << next.Errors();
  next.Signal(SIGTERM);
  (void)next.Wait();
}

constexpr EndCase kEndCases[] = {
    {"TerminatedIdle", false, 0ms},
    {"TerminatedHoldingCalls", false, 20ms},
    {"UnauthorizedIdle", true, 0ms},
    {"UnauthorizedHoldingCalls", true, 20ms},
    // Each batch answered only after the grace: the batch on the wire at the end holds
    // the session's sends past it, and the calls behind it would take longer still.
    {"TerminatedBehindASlowBackend", false, 10s},
    {"UnauthorizedBehindASlowBackend", true, 10s},
};
INSTANTIATE_TEST_SUITE_P(Table, HeldEventsProcessTest, testing::ValuesIn(kEndCases),
                         [](const auto& row) { return std::string(row.param.name); });

// The final responses of the turns committed so far.
std::vector<std::string> committedAnswers(const fakebackend::RequestLog& log) {
  std::vector<std::string> answers;
  for (const auto& request : log.All()) {
    if (!request.Path.ends_with("/terminal-commit")) continue;
    if (std::optional<json> body = fakebackend::ParseObject(request.Body))
      answers.push_back(fakebackend::TextMember(*body, "final_response"));
  }
  return answers;
}

// Claude answers its turn behind a few hundred KB of output and SIGTERM follows at
// once, while the worker is still parsing that output: the turn ends with the answer
// the agent gave (in this life or from the journal in the next). The shutdown ended
// the turn's wait, which once failed it at once and lost what the driver had read but
// not yet parsed, the answer with it.
TEST_F(HeldEventsFixture, AClaudeAnswerGivenJustBeforeSigtermIsTheTurns) {
  constexpr const char* kAnswer = "the answer before the shutdown";
  testsupport::TempDir sync;
  const std::string written = (sync.path() / "written").string();
  ASSERT_EQ(::mkfifo(written.c_str(), 0600), 0);
  const json turn = json::array({{{"echo", true}},
                                 {{"assistant", std::string(200, 'w')}, {"times", 2'000}},
                                 {{"result", kAnswer}},
                                 {{"notify", written}},
                                 {{"hang", true}}});
  testsupport::FakeAgentRun claude("FAKE_CLAUDE",
                                   {{"session_id", "native-1"}, {"turns", json::array({turn})}});
  auto worker = startWorker(claude, "QUORBEL_CLAUDE_EXECUTABLE", "fake-claude");
  ASSERT_TRUE(harness_.Registered(1));
  workerrun::SessionCommands session("s1", "claude");
  harness_.Offer(session.Start("go", harness_.TemporarySessionFolder("s1"), /*temporary=*/true));
  ASSERT_EQ(testsupport::ReadFileText(written), "done\n");
  worker.Signal(SIGTERM);
  ASSERT_TRUE(worker.WaitFor(60s)) << worker.Errors();  // A way out of a hung test only.

  auto next = startWorker(claude, "QUORBEL_CLAUDE_EXECUTABLE", "fake-claude");
  const fakebackend::RequestLog& log = harness_.Backend().Log();
  for (int look = 0; committedAnswers(log).empty() && look < 600 && nextPoll(); ++look) {
  }
  EXPECT_THAT(committedAnswers(log), testing::ElementsAre(kAnswer))
      << worker.Errors() << "\nnext:\n"
      << next.Errors();
  next.Signal(SIGTERM);
  (void)next.Wait();
}

// The calls a fake codex surely wrote: each is logged before its write and confirmed
// after it.
std::vector<std::string> callsWritten(const std::vector<json>& log) {
  std::map<std::int64_t, std::string> pending;  // By emission.
  std::vector<std::string> written;
  for (const json& record : log) {
    if (record.contains("output")) {
      const json line = json::parse(record.value("output", ""), nullptr, false);
      const json* item = line.is_object() ? &line : nullptr;
      for (const char* member : {"params", "item", "id"})
        item = item != nullptr && item->contains(member) ? &(*item)[member] : nullptr;
      if (item != nullptr && item->is_string())
        pending[record.value("emission", std::int64_t{0})] = item->get<std::string>();
    } else if (record.contains("sent")) {
      auto confirmed = pending.find(record.value("sent", std::int64_t{0}));
      if (confirmed == pending.end()) continue;
      written.push_back(confirmed->second);
      pending.erase(confirmed);
    }
  }
  return written;
}

// A flood into a backend that answers each batch late: the agent gets no further ahead
// of what the backend holds than the worker's bounds (the journal's 4,096 unsent events,
// the driver's 2,048 queued events and its 256 KiB read ahead of them, the pipe), and
// after SIGTERM the calls arrive once and in order over this life and the next. (The
// driver once read 8 MiB of output ahead of its event list: the agent wrote all 40,000
// calls at once, and SIGTERM lost some 10,000 of them.)
TEST_F(HeldEventsFixture, AFloodRunsNoFurtherAheadThanTheWorkersBounds) {
  constexpr int kFlood = 40'000;
  // The calls the worker may hold at most: its bounds' 8,500 or so, with room to spare.
  constexpr std::size_t kHeldAtMost = 12'000;
  testsupport::TempDir sync;
  testsupport::FakeAgentRun codex("FAKE_CODEX",
                                  streamingCodex((sync.path() / "written").string(), kFlood));
  slowEvents(100ms);
  auto worker = startWorker(codex);
  ASSERT_TRUE(harness_.Registered(1));
  workerrun::SessionCommands session("s1", "codex");
  harness_.Offer(session.Start("go", harness_.TemporarySessionFolder("s1"), /*temporary=*/true));
  ASSERT_TRUE(waitForCalls(1'000));
  // Written first: what the backend holds only grows meanwhile.
  const std::size_t written = callsWritten(codex.Log()).size();
  const std::size_t held = calls().size();
  EXPECT_LE(written, held + kHeldAtMost) << "the agent ran ahead of the journal";
  worker.Signal(SIGTERM);
  ASSERT_TRUE(worker.WaitFor(60s)) << worker.Errors();  // A way out of a hung test only.

  harness_.Backend().Faults().Clear();
  auto next = startWorker(codex);
  // The replay sends at every poll while the journal holds any: it is done once a poll
  // brought nothing more.
  for (std::size_t before = 0, look = 0; look < 600 && (look < 2 || calls().size() > before);
       ++look) {
    before = calls().size();
    ASSERT_TRUE(nextPoll());
  }
  const std::vector<std::string> got = calls();
  ASSERT_GE(got.size(), held);
  for (std::size_t at = 0; at < got.size(); ++at)
    ASSERT_EQ(got[at], "c" + std::to_string(at + 1)) << "at " << at;
  next.Signal(SIGTERM);
  (void)next.Wait();
}

// Every events POST that starts after the receipt of a command is held until a poll
// came after that receipt (or a bound passed): whether the worker polls while the
// session's backlog leaves, or waits for it first.
class PollBesideTheBacklogWitness {
 public:
  PollBesideTheBacklogWitness(fakebackend::FakeBackendServer& backend, const std::string& commandID)
      : backend_(backend), receipt_("/worker/commands/" + commandID + "/receipt") {
    backend_.SetRequestObserver([this](const fakebackend::RecordedRequest& request) {
      std::unique_lock lock(mu_);
      if (request.Path == receipt_) {
        receipted_ = true;
        backend_.Faults().Clear();  // The backlog may leave from here on.
      }
      polled_ = polled_ || (receipted_ && request.Path == "/worker/poll");
      changed_.notify_all();
      if (receipted_ && request.Path.ends_with("/events") &&
          !changed_.wait_for(lock, kBound, [this] { return polled_; }))
        batchWaitedOut_ = true;
    });
  }
  PollBesideTheBacklogWitness(const PollBesideTheBacklogWitness&) = delete;
  PollBesideTheBacklogWitness& operator=(const PollBesideTheBacklogWitness&) = delete;
  ~PollBesideTheBacklogWitness() { backend_.SetRequestObserver(nullptr); }

  // Whether a batch waited out the bound, no poll coming meanwhile.
  bool BatchWaitedOut() {
    std::lock_guard lock(mu_);
    return batchWaitedOut_;
  }

 private:
  static constexpr std::chrono::seconds kBound{30};
  fakebackend::FakeBackendServer& backend_;
  const std::string receipt_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool receipted_ = false;
  bool polled_ = false;
  bool batchWaitedOut_ = false;
};

// The last life kept the session's calls, its backend taking no events; this life has
// no agent for the session when its stop comes, and answers it from the polling
// thread. The answer follows the calls, and the poll goes on while they leave. (The
// polling thread once sent the session's whole backlog before the answer: seconds
// without a poll behind a slow backend.)
TEST_F(HeldEventsFixture, AStopWithoutAnAgentIsAnsweredAfterTheBacklogWithoutHoldingThePoll) {
  testsupport::TempDir sync;
  const std::string written = (sync.path() / "written").string();
  ASSERT_EQ(::mkfifo(written.c_str(), 0600), 0);
  testsupport::FakeAgentRun codex("FAKE_CODEX", streamingCodex(written));
  fakebackend::Fault down = fakebackend::StatusFault(503, "", "down");
  down.Times = 0;
  harness_.Backend().AddFault({"POST", "/worker/sessions/s1/events"}, down);
  auto worker = startWorker(codex);
  ASSERT_TRUE(harness_.Registered(1));
  workerrun::SessionCommands session("s1", "codex");
  ASSERT_NO_FATAL_FAILURE(readEveryCall(session, written));
  worker.Signal(SIGTERM);
  ASSERT_TRUE(worker.WaitFor(60s)) << worker.Errors();  // A way out of a hung test only.
  ASSERT_TRUE(calls().empty());

  const json stop = session.Stop();
  PollBesideTheBacklogWitness witness(harness_.Backend(), stop.value("id", ""));
  auto next = startWorker(codex);
  ASSERT_TRUE(nextPoll());
  harness_.Offer(stop);
  const fakebackend::RequestLog& log = harness_.Backend().Log();
  auto answered = [&] {
    for (const auto& request : log.Matching("POST", "/worker/sessions/s1/output"))
      if (request.Body.find("\"stopped\"") != std::string::npos) return true;
    return false;
  };
  for (int look = 0; !answered() && look < 600 && nextPoll(); ++look) {
  }
  EXPECT_FALSE(witness.BatchWaitedOut()) << "the poll waited for the session's backlog";
  ASSERT_TRUE(answered()) << next.Errors();
  EXPECT_EQ(calls().size(), static_cast<std::size_t>(kCalls));
  // Nothing of the session follows its answer.
  const std::vector<fakebackend::RecordedRequest> all = log.All();
  std::size_t lastEvents = 0;
  std::size_t stopped = 0;
  for (std::size_t at = 0; at < all.size(); ++at) {
    if (all[at].Path == "/worker/sessions/s1/events") lastEvents = at;
    if (all[at].Path == "/worker/sessions/s1/output" &&
        all[at].Body.find("\"stopped\"") != std::string::npos)
      stopped = at;
  }
  EXPECT_LT(lastEvents, stopped);
  next.Signal(SIGTERM);
  (void)next.Wait();
}

}  // namespace
