// The real worker, managed, through faults it must ride out without a restart: a
// backend that fails, drops connections or answers slowly for a while, and an agent
// that dies mid-turn or breaks off a line. Each time the execution ends exactly once,
// the journal shrinks back to nothing outstanding and the worker keeps running.
#include <signal.h>

#include <functional>
#include <map>
#include <string>

#include "crash/managed_worker_test_support.h"

namespace {

using nlohmann::json;

struct FaultCase {
  const char* name;
  std::function<void(fakebackend::FakeBackendServer&)> arrange;
  json turn;                // fake-claude's one turn.
  const char* wantOutcome;  // The execution's phase at the end.
};

// `times` answers of `fault` on every session-event and terminal-commit request.
std::function<void(fakebackend::FakeBackendServer&)> forAWhile(fakebackend::Fault fault,
                                                               int times) {
  return [fault = std::move(fault), times](fakebackend::FakeBackendServer& backend) mutable {
    fault.Times = times;
    backend.AddFault({"POST", "/worker/sessions/s1/events"}, fault);
    backend.AddFault({"POST", "/worker/session-executions/e1/terminal-commit"}, fault);
  };
}

fakebackend::Fault dropped() {
  fakebackend::Fault fault;
  fault.Kind = fakebackend::FaultKind::Drop;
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
    {"BackendFailsForAWhile", forAWhile(fakebackend::StatusFault(503, "", "down"), 3),
     crashtest::AnsweringTurn(), "succeeded"},
    {"BackendDropsConnectionsForAWhile", forAWhile(dropped(), 3), crashtest::AnsweringTurn(),
     "succeeded"},
    {"BackendAnswersSlowly", forAWhile(slow(), 3), crashtest::AnsweringTurn(), "succeeded"},
    {"AgentDiesMidTurn", nothing,
     json::array({{{"echo", true}}, {{"tool", "Read"}}, {{"exit", 3}}}), "failed"},
    {"AgentBreaksOffALine", nothing,
     json::array({{{"echo", true}}, {{"raw", R"({"type":"assistant","mess)"}}, {{"exit", 0}}}),
     "failed"},
};

class WorkerFaultTest : public crashtest::ManagedWorkerTest,
                        public testing::WithParamInterface<FaultCase> {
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
  bool journalHasNothingOutstanding() const {
    std::optional<json> saved = journal();
    if (!saved) return true;
    for (const char* key : {"session_events", "terminal_events", "terminal_commits", "reports"})
      if (saved->contains(key)) return false;
    return true;
  }
};

TEST_P(WorkerFaultTest, TheWorkerConvergesWithoutARestart) {
  const FaultCase& c = GetParam();
  useTurns(json::array({c.turn}));
  c.arrange(*backend_);
  auto worker = startWorker();
  offerStart();
  ASSERT_TRUE(settlesAfterPolls([&] { return phase() == c.wantOutcome; }))
      << "phase " << phase() << "\n"
      << worker->Errors();
  ASSERT_TRUE(settlesAfterPolls([&] { return journalHasNothingOutstanding(); }))
      << journal()->dump();

  auto execution = backend_->State().Executions().Get(crashtest::kExecution);
  std::map<std::string, int> actions;
  for (const std::string& action : execution->Actions) ++actions[action];
  EXPECT_EQ(actions["claim"], 1);
  EXPECT_EQ(
      actions["succeeded"] + actions["failed"] + actions["cancelled"] + actions["terminal-commit"],
      1);
  worker->Signal(SIGTERM);
  EXPECT_EQ(worker->Wait(), 1);
}

INSTANTIATE_TEST_SUITE_P(Faults, WorkerFaultTest, testing::ValuesIn(kFaultCases),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
