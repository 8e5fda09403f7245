// The real worker, managed, through faults it must ride out without a restart: a
// backend that fails, drops connections or answers slowly for a while, an agent that
// dies mid-turn, breaks off a line or floods its output, and a Manager that sends
// garbage on the control channel. Each time the execution ends exactly once, the
// journal shrinks back to nothing outstanding and the worker keeps running.
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "crash/managed_worker_test_support.h"
#include "support/fake_backend/convergence_check.h"
#include "workercontrol/control_client.h"

namespace {

using nlohmann::json;

struct FaultCase {
  const char* name;
  std::function<void(fakebackend::FakeBackendServer&)> arrange;
  json turn;                           // fake-claude's one turn.
  std::set<std::string> wantOutcomes;  // The execution's phase at the end: one of these.
  // Sends of event batches and terminal commits beyond the first of each: the fault
  // refused them, so the worker kept them in its journal and sent them again.
  std::size_t wantSentAgain = 0;
  // The agent floods its output: the worker's peak memory must not grow with it.
  bool flood = false;
};

// Bytes an agent floods out, far past the bounds the worker keeps on what it reads
// from an agent; its peak memory may grow by at most half of them.
constexpr std::size_t kFloodBytes = std::size_t{64} << 20;

// `times` answers of `fault` on every session-event and terminal-commit request.
std::function<void(fakebackend::FakeBackendServer&)> forAWhile(fakebackend::Fault fault,
                                                               int times) {
  return [fault = std::move(fault), times](fakebackend::FakeBackendServer& backend) mutable {
    fault.Times = times;
    backend.AddFault({"POST", "/worker/sessions/s1/events"}, fault);
    backend.AddFault({"POST", "/worker/session-executions/e1/terminal-commit"}, fault);
  };
}

// The connection breaks once the backend answered: the request took effect, the
// worker cannot tell.
fakebackend::Fault dropped() {
  fakebackend::Fault fault;
  fault.Kind = fakebackend::FaultKind::LostReply;
  return fault;
}

fakebackend::Fault slow() {
  fakebackend::Fault fault;
  fault.Kind = fakebackend::FaultKind::Delay;
  fault.Delay = std::chrono::milliseconds(300);
  return fault;
}

void nothing(fakebackend::FakeBackendServer&) {}

const FaultCase kFaultCases[] = {
    {"BackendFailsForAWhile",
     forAWhile(fakebackend::StatusFault(503, "", "down"), 3),
     crashtest::AnsweringTurn(),
     {"succeeded"},
     3},
    {"BackendDropsConnectionsForAWhile",
     forAWhile(dropped(), 3),
     crashtest::AnsweringTurn(),
     {"succeeded"}},
    {"BackendAnswersSlowly", forAWhile(slow(), 3), crashtest::AnsweringTurn(), {"succeeded"}},
    {"AgentDiesMidTurn",
     nothing,
     json::array({{{"echo", true}}, {{"tool", "Read"}}, {{"exit", 3}}}),
     {"failed"}},
    {"AgentBreaksOffALine",
     nothing,
     json::array({{{"echo", true}}, {{"raw", R"({"type":"assistant","mess)"}}, {{"exit", 0}}}),
     {"failed"}},
    // Lines faster than the worker takes them: the agent waits at its full pipe.
    {"AgentFloodsLines",
     nothing,
     json::array(
         {{{"echo", true}}, {{"assistant", "line"}, {"times", 2000}}, {{"result", "the answer"}}}),
     {"succeeded"},
     0,
     true},
    {"AgentFloodsOneEndlessLine",
     nothing,
     json::array({{{"echo", true}}, {{"overlong", kFloodBytes}}, {{"exit", 0}}}),
     {"failed"},
     0,
     true},
    {"AgentFloodsStandardError",
     nothing,
     json::array({{{"echo", true}},
                  {{"stderr", std::string(1 << 20, 'x')}, {"times", kFloodBytes >> 20}},
                  {{"result", "the answer"}}}),
     {"succeeded"},
     0,
     true},
};

// ThreadSanitizer's shadow memory grows with whatever the worker touches, so there its
// peak memory says nothing of what the worker keeps.
#if defined(__SANITIZE_THREAD__)
constexpr bool kPeakMemoryTellsWhatIsKept = false;
#else
constexpr bool kPeakMemoryTellsWhatIsKept = true;
#endif

// The peak resident memory of process `pid`, in bytes; 0 when unreadable.
std::size_t peakMemory(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

class FaultTest : public crashtest::ManagedWorkerTest {
 protected:
  std::string phase() const {
    auto execution = backend_->State().Executions().Get(crashtest::kExecution);
    return execution ? execution->Phase : "";
  }
  // Looks again after each poll until `settled` holds; false when it never did within
  // the bound of waitFor.
  bool settlesAfterPolls(const std::function<bool()>& settled) const {
    for (std::size_t polls = logged("GET", "/worker/poll");; ++polls) {
      if (settled()) return true;
      if (!waitFor("GET", "/worker/poll", polls + 1)) return false;
    }
  }
  std::size_t sentAgain() const {
    std::map<std::string, std::size_t> sends;
    for (const auto& request : backend_->Log().Matching("POST", "/worker/sessions/s1/events"))
      ++sends[json::parse(request.Body).value("batch_id", "")];
    for (const auto& request :
         backend_->Log().Matching("POST", "/worker/session-executions/e1/terminal-commit"))
      ++sends[json::parse(request.Body).value("terminal_commit_id", "")];
    std::size_t again = 0;
    for (const auto& [identity, count] : sends) again += count - 1;
    return again;
  }
  bool journalHasNothingOutstanding() const {
    std::optional<json> saved = journal();
    if (!saved) return true;
    for (const char* key : {"session_events", "terminal_events", "terminal_commits", "reports"})
      if (saved->contains(key)) return false;
    return true;
  }
};

class WorkerFaultTest : public FaultTest, public testing::WithParamInterface<FaultCase> {};

TEST_P(WorkerFaultTest, TheWorkerConvergesWithoutARestart) {
  const FaultCase& c = GetParam();
  useTurns(json::array({c.turn}));
  c.arrange(*backend_);
  // Without the allocator's quarantine of freed memory, which would hide what the
  // worker itself keeps (only sanitizer builds have one).
  auto worker = startWorker({"ASAN_OPTIONS=quarantine_size_mb=0"});
  ASSERT_TRUE(waitFor("GET", "/worker/poll", 1)) << worker->Errors();
  const std::size_t peakBefore = peakMemory(worker->pid());
  offerStart();
  ASSERT_TRUE(settlesAfterPolls([&] { return c.wantOutcomes.contains(phase()); }))
      << "phase " << phase() << "\n"
      << worker->Errors();
  ASSERT_TRUE(settlesAfterPolls([&] { return journalHasNothingOutstanding(); }))
      << journal()->dump();
  EXPECT_GE(sentAgain(), c.wantSentAgain);

  auto execution = backend_->State().Executions().Get(crashtest::kExecution);
  EXPECT_EQ(std::count(execution->Actions.begin(), execution->Actions.end(), "claim"), 1);
  crashtest::ConvergenceCheck(*backend_, [](const std::string& what) {
    ADD_FAILURE() << what;
  }).All(crashtest::kSession, {crashtest::kExecution});
  if (c.flood && kPeakMemoryTellsWhatIsKept) {
    EXPECT_LT(peakMemory(worker->pid()) - peakBefore, kFloodBytes / 2);
  }
  worker->Signal(SIGTERM);
  EXPECT_EQ(worker->Wait(), 1);
}

// A Manager's request line of garbage gets a clear refusal; the worker keeps running,
// answers the next request and finishes its turn.
class ControlChannelTest : public FaultTest {};

TEST_F(ControlChannelTest, AGarbageLineIsRefusedAndTheWorkerGoesOn) {
  const std::filesystem::path socket = state_ / "control.sock";
  auto worker = startWorker({"QUORBEL_MANAGER_CONTROL_SOCKET=" + socket.string(),
                             "QUORBEL_MANAGER_CONTROL_NONCE=" + std::string(controltest::kNonce)});
  // The worker listens before it registers.
  ASSERT_TRUE(waitFor("POST", "/worker/register", 1)) << worker->Errors();
  for (const std::string& garbage : {std::string("\x01\xff{not json\n"), std::string("[1,2,3]\n"),
                                     std::string(100, '{') + "\n"}) {
    EXPECT_EQ(controltest::Exchange(socket.string(), garbage),
              "{\"error\":\"invalid control message\",\"ok\":false}\n");
  }
  json status = controltest::Request("req-1");
  status["expected_runtime_id"] = crashtest::kRuntimeID;
  json answer = json::parse(controltest::Exchange(socket.string(), controltest::Line(status)),
                            nullptr, false);
  EXPECT_EQ(answer["ok"], true) << answer.dump();

  offerStart();
  EXPECT_TRUE(settlesAfterPolls([&] { return phase() == "succeeded"; })) << worker->Errors();
  worker->Signal(SIGTERM);
  EXPECT_EQ(worker->Wait(), 1);
}

INSTANTIATE_TEST_SUITE_P(Faults, WorkerFaultTest, testing::ValuesIn(kFaultCases),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
