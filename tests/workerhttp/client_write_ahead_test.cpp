// The end of a turn when its journal saves fail or its events cannot be sent: nothing
// leaves that the journal has not saved, and a session's report and outcome never leave
// ahead of the session's events. The full disk is a cap on the size of the files this
// process writes, so every save fails as it would on a full disk.
#include <algorithm>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/files.h"
#include "workercore/report.h"
#include "workercore/session_event.h"
#include "workerhttp/execution_test_support.h"

namespace {

using workerhttp::testing_support::cursorCommand;
using workerhttp::testing_support::executionCommand;
using workerhttp::testing_support::ExecutionFixture;
using workerhttp::testing_support::kWorkerID;

// Smaller than any journal: no save fits.
constexpr rlim_t kFullDisk = 16;

constexpr char kOutput[] = "POST /worker/sessions/s1/output";
constexpr char kOutcome[] = "POST /worker/session-executions/e1/succeeded";
constexpr char kEvents[] = "POST /worker/sessions/s1/events";

class WriteAheadTest : public ExecutionFixture {
 protected:
  void SetUp() override {
    ExecutionFixture::SetUp();
    executions().Put("e1", "s1", "c1", 1);
    server_->State().Events().SetLog("s1", 0, 0);
    start();
  }

  // A client on the journal, the session's cursor adopted, e1 claimed and running.
  void start() {
    client_ = executionClient();
    ASSERT_FALSE(client_->adoptEventCursors({cursorCommand("s1", 0, 0)}));
    auto handles = client_->Receive(ctx_, kWorkerID, {executionCommand("c1", "e1", 1)});
    ASSERT_TRUE(handles) << handles.error().message();
    execution_ = handles->at(0);
    ASSERT_FALSE(client_->NativeStarted(ctx_, execution_));
  }

  // The runtime's end of a turn whose answer could not be staged: the answer promoted
  // (twice, as the runtime retries), the "idle" report, the outcome. Each may fail.
  void endTurn() {
    workercore::SessionEvent answer;
    answer.Actor = "assistant";
    answer.Type = "assistant_message";
    answer.Text = "the answer";
    (void)client_->StageTerminalEvent(ctx_, "s1", "c1", answer);
    (void)client_->PromoteTerminalEvents(ctx_, "c1");
    (void)client_->PromoteTerminalEvents(ctx_, "c1");
    workercore::Report idle;
    idle.SessionID = "s1";
    idle.CommandID = "c1";
    idle.Status = "idle";
    idle.FinalResponse = "the answer";
    (void)client_->Report(ctx_, idle);
    (void)client_->Finish(ctx_, execution_, "succeeded");
    // The promotion's send runs on the session's sender: done before the fault ends.
    (void)client_->SettleSessionEvents(ctx_, "s1");
  }

  void poll() { ASSERT_TRUE(client_->Poll(ctx_, kWorkerID, {})); }

  // The turn's end as the backend received it: event posts, reports and outcomes.
  std::vector<std::string> turnEndRequests() const {
    std::vector<std::string> sent;
    for (const std::string& request : requests())
      if (request == kOutput || request == kOutcome || request == kEvents) sent.push_back(request);
    return sent;
  }

  std::unique_ptr<workerhttp::Client> client_;
  workercore::ExecutionHandle execution_;
};

struct TurnEndFault {
  const char* name;
  // Starts the fault; it lasts as long as the returned value.
  std::shared_ptr<void> (*begin)(fakebackend::FakeBackendServer& server);
};

const TurnEndFault kTurnEndFaults[] = {
    {"DiskFull",
     [](fakebackend::FakeBackendServer&) -> std::shared_ptr<void> {
       return std::make_shared<testsupport::ScopedFileSizeLimit>(kFullDisk);
     }},
    {"EventsRefused",
     [](fakebackend::FakeBackendServer& server) -> std::shared_ptr<void> {
       fakebackend::Fault down = fakebackend::StatusFault(503, "", "down");
       down.Times = 0;
       server.AddFault({"POST", "/worker/sessions/s1/events"}, down);
       return std::shared_ptr<void>(nullptr, [&server](void*) { server.Faults().Clear(); });
     }},
};

class TurnEndFaultTest : public WriteAheadTest,
                         public ::testing::WithParamInterface<TurnEndFault> {};

TEST_P(TurnEndFaultTest, TheReportAndOutcomeWaitForTheAnswer) {
  {
    std::shared_ptr<void> fault = GetParam().begin(*server_);
    endTurn();
    poll();
    const std::vector<std::string> sent = turnEndRequests();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), kOutput), 0);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), kOutcome), 0);
    EXPECT_EQ(executions().Get("e1")->Phase, "running");
  }
  server_->Log().Clear();
  poll();
  EXPECT_EQ(turnEndRequests(), (std::vector<std::string>{kEvents, kOutput, kOutcome}));
  ASSERT_EQ(server_->State().Events().Events("s1").size(), 1u);
  EXPECT_EQ(server_->State().Events().Events("s1")[0]["text"], "the answer");
  EXPECT_EQ(executions().Get("e1")->Phase, "succeeded");
  EXPECT_EQ(client_->LocalGateFacts().RecoveryBacklog, 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, TurnEndFaultTest, ::testing::ValuesIn(kTurnEndFaults),
                         [](const auto& row) { return std::string(row.param.name); });

// What the disk kept is a running execution; the backend never hears that the turn
// succeeded without its answer, only that its outcome is unknown.
TEST_F(WriteAheadTest, ARestartAfterAFullDiskDeclaresTheTurnUnknown) {
  {
    testsupport::ScopedFileSizeLimit fullDisk(kFullDisk);
    endTurn();
    poll();
    ASSERT_FALSE(client_->Close());
  }
  client_ = executionClient();
  poll();
  poll();
  EXPECT_TRUE(turnEndRequests().empty());
  EXPECT_EQ(executions().Get("e1")->Actions,
            (std::vector<std::string>{"claim", "native-started", "reconcile-claim-unknown"}));
  EXPECT_EQ(savedState("c1"), "recovery_required");
}

}  // namespace
