// Worker reports against the fake backend: journaled, sent strictly in order, the
// queue's behaviour on refusals and outages, startup numbering and the order of a
// session's events before its terminal report.
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "workercore/report.h"
#include "workercore/session_event.h"
#include "workerhttp/execution_test_support.h"
#include "workerhttp/held_event_batch.h"

namespace {

using workerhttp::testing_support::cursorCommand;
using workerhttp::testing_support::executionCommand;
using workerhttp::testing_support::ExecutionFixture;
using workerhttp::testing_support::HeldEventBatch;
using workerhttp::testing_support::kWorkerID;

workercore::Report report(std::string session, std::string status = "running",
                          std::string command = "c1") {
  workercore::Report made;
  made.SessionID = std::move(session);
  made.CommandID = std::move(command);
  made.Status = std::move(status);
  return made;
}

workercore::Report startupReport() {
  workercore::Report made = report("s1");
  made.WorkerID = kWorkerID;
  made.RuntimeID = "rt-1";
  made.RouteGeneration = 1;
  made.StartCommandID = "c1";
  made.StartupState = "native_started";
  return made;
}

std::string outputPath(const std::string& session) {
  return "/worker/sessions/" + session + "/output";
}

class ReportTest : public ExecutionFixture {
 protected:
  void SetUp() override {
    ExecutionFixture::SetUp();
    client_ = executionClient();
  }
  // The fake keeps every body sent to the session's output route: reports and
  // checkpoints alike.
  std::vector<nlohmann::json> reports(const std::string& session) {
    return server_->State().Users().Checkpoints(session);
  }
  // The commands of the session's reports that the backend took, in order.
  std::vector<std::string> sentCommands(const std::string& session) {
    std::vector<std::string> commands;
    for (const nlohmann::json& body : reports(session))
      commands.push_back(body.value("command_id", ""));
    return commands;
  }
  // "session/command" of every queued report, in queue order.
  std::vector<std::string> queued() {
    std::vector<std::string> all;
    for (const auto& entry : settledJournal(*client_).pendingReports)
      all.push_back(entry.Report.SessionID + "/" + entry.Report.CommandID);
    return all;
  }
  std::unique_ptr<workerhttp::Client> client_;
};

struct QueueCase {
  const char* name;
  fakebackend::Fault answer;            // The replay's answer to the first of s1's reports.
  std::vector<std::string> wantSent;    // s1's commands the backend took.
  std::vector<std::string> wantQueued;  // "session/command".
};

class ReportQueueTest : public ReportTest, public ::testing::WithParamInterface<QueueCase> {};

// Two reports of s1 wait behind an outage of its route while s2's leave at once; the
// replay then meets the answer to s1's first.
TEST_P(ReportQueueTest, ASessionsQueueLeavesInOrderAndStopsOnlyForAnOutage) {
  const QueueCase& c = GetParam();
  fakebackend::Fault down = fakebackend::StatusFault(503, "", "down");
  down.Times = 2;
  server_->AddFault({"POST", outputPath("s1")}, down);
  for (const char* command : {"c1", "c2"}) {
    EXPECT_TRUE(client_->Report(ctx_, report("s1", "running", command)));
    EXPECT_FALSE(client_->Report(ctx_, report("s2", "running", command)));
  }
  EXPECT_EQ(queued(), (std::vector<std::string>{"s1/c1", "s1/c2"}));
  EXPECT_EQ(sentCommands("s2"), (std::vector<std::string>{"c1", "c2"}));

  server_->AddFault({"POST", outputPath("s1")}, c.answer);
  base::Error err = client_->recoverReports(ctx_);
  EXPECT_NE(err.message().find(std::to_string(c.answer.Status)), std::string::npos)
      << err.message();
  EXPECT_EQ(sentCommands("s1"), c.wantSent);
  EXPECT_EQ(queued(), c.wantQueued);
}

const QueueCase kQueueCases[] = {
    {"RefusalIsDroppedAndTheLoopGoesOn",
     fakebackend::StatusFault(400, "invalid", "bad"),
     {"c2"},
     {}},
    {"OutageStopsTheLoop", fakebackend::StatusFault(500, "", "down"), {}, {"s1/c1", "s1/c2"}},
};

INSTANTIATE_TEST_SUITE_P(Table, ReportQueueTest, ::testing::ValuesIn(kQueueCases),
                         [](const auto& row) { return std::string(row.param.name); });

struct BesideCase {
  const char* name;
  const char* status;
};

class ReportBesideATurnEndTest : public ReportTest,
                                 public ::testing::WithParamInterface<BesideCase> {};

// A session's report, a stop's included, goes out while another session's report that
// ends a turn waits for that session's events on the wire.
TEST_P(ReportBesideATurnEndTest, LeavesWhileTheOtherSessionsEventsAreSent) {
  queueHeldBackEvent(*client_, "s1");
  {
    HeldEventBatch held(*server_, outputPath("s2"));
    std::jthread ender([&] { EXPECT_FALSE(client_->Report(ctx_, report("s1", "idle"))); });
    ASSERT_TRUE(held.WaitForBatch());
    EXPECT_FALSE(client_->Report(ctx_, report("s2", GetParam().status)));
    ender.join();
    EXPECT_TRUE(held.AwaitedCameFirst());
  }
  EXPECT_EQ(server_->State().Events().Events("s1").size(), 1u);
  EXPECT_EQ(reports("s1").size(), 1u);
  EXPECT_EQ(reports("s2").size(), 1u);
}

const BesideCase kBesideCases[] = {{"Running", "running"}, {"Stop", "stopped"}};

INSTANTIATE_TEST_SUITE_P(Table, ReportBesideATurnEndTest, ::testing::ValuesIn(kBesideCases),
                         [](const auto& row) { return std::string(row.param.name); });

// A journal left with a turn's end that waits for its session's events first in the
// queue: the next life's replay sends the other sessions' reports meanwhile.
TEST_F(ReportTest, AfterARestartATurnEndWaitingForItsEventsHoldsOnlyItsSession) {
  queueHeldBackEvent(*client_, "s1");
  fakebackend::Fault down = fakebackend::StatusFault(503, "", "down");
  down.Times = 0;
  server_->AddFault({"POST", "/worker/sessions/s1/events"}, down);
  server_->AddFault({"POST", outputPath("s2")}, fakebackend::StatusFault(503, "", "down"));
  EXPECT_TRUE(client_->Report(ctx_, report("s1", "idle")));
  EXPECT_TRUE(client_->Report(ctx_, report("s2")));
  ASSERT_EQ(queued(), (std::vector<std::string>{"s1/c1", "s2/c1"}));
  ASSERT_FALSE(client_->Close());

  client_ = executionClient();
  EXPECT_EQ(client_->recoverReports(ctx_).message(),
            "Worker report of Session s1 waits for its queued session events");
  EXPECT_EQ(reports("s2").size(), 1u);
  EXPECT_TRUE(reports("s1").empty());
  EXPECT_EQ(queued(), std::vector<std::string>{"s1/c1"});
}

// A queued report leaves its caller at once: one that nothing holds back is sent, one
// that ends a turn ahead of its session's events (a held one here) leaves their send to
// the session's sender and itself to the replay after them.
TEST_F(ReportTest, AQueuedReportNeverWaitsForItsSessionsEvents) {
  queueHeldBackEvent(*client_, "s1");
  ASSERT_FALSE(client_->QueueReport(ctx_, report("s1", "running", "c1")));
  ASSERT_FALSE(client_->QueueReport(ctx_, report("s1", "stopped", "c2")));
  EXPECT_EQ(sentCommands("s1"), std::vector<std::string>{"c1"});
  EXPECT_EQ(queued(), std::vector<std::string>{"s1/c2"});
  ASSERT_FALSE(client_->SettleSessionEvents(ctx_, "s1"));
  EXPECT_EQ(server_->State().Events().Events("s1").size(), 1u);
  ASSERT_FALSE(client_->recoverReports(ctx_));
  EXPECT_EQ(sentCommands("s1"), (std::vector<std::string>{"c1", "c2"}));
  EXPECT_EQ(requests(),
            (std::vector<std::string>{"POST " + outputPath("s1"), "POST /worker/sessions/s1/events",
                                      "POST " + outputPath("s1")}));
}

TEST_F(ReportTest, StartupReportsTakeTheSessionsNextStateSequence) {
  ASSERT_TRUE(client_->Receive(ctx_, kWorkerID, {executionCommand("c1")}));
  ASSERT_TRUE(client_->Receive(ctx_, kWorkerID, {executionCommand("c2")}));
  ASSERT_FALSE(client_->Report(ctx_, startupReport()));
  ASSERT_FALSE(client_->Report(ctx_, report("s1", "stopped")));
  ASSERT_FALSE(client_->Report(ctx_, startupReport()));
  std::vector<nlohmann::json> sent = reports("s1");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0]["worker_state_seq"], 3);
  EXPECT_EQ(sent[0]["worker_observed_at"], base::FormatRFC3339Nano(clock_.Now()));
  EXPECT_FALSE(sent[1].contains("worker_state_seq"));
  EXPECT_EQ(sent[2]["worker_state_seq"], 1);  // The accepted "stopped" restarted it.
  for (const nlohmann::json& body : sent) {
    EXPECT_FALSE(body.contains("session_id"));
    EXPECT_FALSE(body.contains("agent_turn_duration_ms"));
  }
  EXPECT_TRUE(settledJournal(*client_).pendingReports.empty());
}

TEST_F(ReportTest, OnlyTurnEndingReportsSendTheSessionsEventsFirst) {
  queueHeldBackEvent(*client_, "s1");
  ASSERT_FALSE(client_->Report(ctx_, report("s1", "running")));
  EXPECT_EQ(requests(), std::vector<std::string>{"POST " + outputPath("s1")});
  ASSERT_FALSE(client_->Report(ctx_, report("s1", "idle")));
  EXPECT_EQ(requests(),
            (std::vector<std::string>{"POST " + outputPath("s1"), "POST /worker/sessions/s1/events",
                                      "POST " + outputPath("s1")}));
}

// A "stopped" report ends its session's event numbering once nothing of the session is
// left to send.
TEST_F(ReportTest, AStopEndsItsSessionsNumbering) {
  server_->State().Events().SetLog("s1", 0, 0);
  ASSERT_FALSE(client_->adoptEventCursors({cursorCommand("s1", 0, 0)}));
  ASSERT_FALSE(client_->Report(ctx_, report("s1", "stopped")));
  workercore::SessionEvent next;
  next.Actor = "assistant";
  next.Type = "assistant_message";
  next.Text = "the next turn";
  EXPECT_EQ(client_->AppendSessionEvents(ctx_, "s1", {next}).message(),
            "Session s1 has no accepted event cursor");
}

// The start's report and the user's prompt: both on disk before the first request, so
// a worker that dies while the report is on the wire owes the event too.
TEST_F(ReportTest, AReportWithItsEventIsSavedWholeBeforeEitherIsSent) {
  server_->State().Events().SetLog("s1", 0, 0);
  ASSERT_FALSE(client_->adoptEventCursors({cursorCommand("s1", 0, 0)}));
  std::mutex mu;
  std::vector<std::string> seen;  // "path: reports, events" as saved when it arrived.
  server_->SetRequestObserver([&](const fakebackend::RecordedRequest& request) {
    workerhttp::JournalState saved = savedJournal();
    std::lock_guard lock(mu);
    seen.push_back(request.Path + ": " + std::to_string(saved.pendingReports.size()) + ", " +
                   std::to_string(saved.pendingSessionEvents.size()));
  });
  workercore::SessionEvent prompt;
  prompt.Actor = "user";
  prompt.Type = "user_message";
  prompt.Text = "question";
  ASSERT_FALSE(client_->ReportWithEvent(ctx_, startupReport(), prompt));
  workercore::Report elsewhere = startupReport();
  elsewhere.SessionID = "s2";
  // Without a cursor the event is left out and the report goes alone.
  EXPECT_EQ(client_->ReportWithEvent(ctx_, elsewhere, prompt).message(),
            "Session s2 has no accepted event cursor");
  // A refused report leaves the event to go alone.
  workercore::Report blank = startupReport();
  blank.Status = "";
  prompt.Text = "again";
  EXPECT_EQ(client_->ReportWithEvent(ctx_, blank, prompt).message(),
            "Worker report identity is incomplete");
  server_->SetRequestObserver(nullptr);
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      outputPath("s1") + ": 1, 1", "/worker/sessions/s1/events: 0, 1",
                      outputPath("s2") + ": 1, 0", "/worker/sessions/s1/events: 0, 1"}));
  ASSERT_EQ(server_->State().Events().Events("s1").size(), 2u);
  EXPECT_EQ(server_->State().Events().Events("s1")[0]["text"], "question");
  EXPECT_EQ(server_->State().Events().Events("s1")[1]["text"], "again");
  EXPECT_EQ(reports("s1").at(0)["worker_state_seq"], 1);
  EXPECT_EQ(reports("s2").size(), 1u);
}

// A session's startup report and prompt go out while another session's events are on
// the wire: the start that sends them waits for no other session's send.
TEST_F(ReportTest, AReportWithItsEventDoesNotWaitForAnotherSessionsEvents) {
  for (const char* session : {"s1", "s2"}) {
    server_->State().Events().SetLog(session, 0, 0);
    ASSERT_FALSE(client_->adoptEventCursors({cursorCommand(session, 0, 0)}));
  }
  workercore::SessionEvent message;
  message.Actor = "assistant";
  message.Type = "assistant_message";
  message.Text = "elsewhere";
  workercore::SessionEvent prompt;
  prompt.Actor = "user";
  prompt.Type = "user_message";
  prompt.Text = "question";
  workercore::Report started = startupReport();
  started.SessionID = "s2";
  {
    HeldEventBatch held(*server_, outputPath("s2"));
    std::jthread other([&] { EXPECT_FALSE(client_->AppendSessionEvent(ctx_, "s1", message)); });
    ASSERT_TRUE(held.WaitForBatch());
    EXPECT_FALSE(client_->ReportWithEvent(ctx_, started, prompt));
    other.join();
    EXPECT_TRUE(held.AwaitedCameFirst());
  }
  // The append returned once journalled: s1's batch may still be on its way in.
  ASSERT_FALSE(client_->SettleSessionEvents(ctx_, "s1"));
  EXPECT_EQ(server_->State().Events().Events("s1").size(), 1u);
  EXPECT_EQ(server_->State().Events().Events("s2").size(), 1u);
  EXPECT_EQ(reports("s2").size(), 1u);
}

TEST_F(ReportTest, IncompleteIdentityIsRefusedBeforeAnythingIsQueued) {
  struct Case {
    const char* name;
    workercore::Report report;
    const char* want;
  };
  workercore::Report noWorker = startupReport();
  noWorker.WorkerID = " ";
  workercore::Report noRuntime = startupReport();
  noRuntime.RuntimeID = "";
  workercore::Report noStart = startupReport();
  noStart.StartCommandID = "";
  workercore::Report noGeneration = startupReport();
  noGeneration.RouteGeneration = 0;
  const Case cases[] = {
      {"BlankSession", report(" "), "Worker report identity is incomplete"},
      {"BlankStatus", report("s1", "\t"), "Worker report identity is incomplete"},
      {"StartupWithoutWorker", noWorker, "Worker startup report identity is incomplete"},
      {"StartupWithoutRuntime", noRuntime, "Worker startup report identity is incomplete"},
      {"StartupWithoutStartCommand", noStart, "Worker startup report identity is incomplete"},
      {"StartupWithoutGeneration", noGeneration, "Worker startup report identity is incomplete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(client_->Report(ctx_, c.report).message(), c.want);
  }
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(savedJournal().pendingReports.empty());
  EXPECT_TRUE(savedJournal().sequences.empty());
}

// A command's error report (an input the agent refused) goes out as an "error" output
// but says nothing of its session's end: the session keeps its numbering and its
// events go on, while a stop report still ends the session.
TEST_F(ReportTest, ACommandsErrorReportLeavesItsSessionGoingOn) {
  server_->State().Events().SetLog("s1", 0, 0);
  ASSERT_FALSE(client_->adoptEventCursors({cursorCommand("s1", 0, 0)}));
  ASSERT_TRUE(client_->Receive(ctx_, kWorkerID, {executionCommand("c1")}));
  workercore::SessionEvent event;
  event.Actor = "assistant";
  event.Type = "assistant_message";
  event.Text = "before";
  ASSERT_FALSE(client_->AppendSessionEvent(ctx_, "s1", event));

  workercore::Report refused = report("s1", "");
  refused.ErrorType = "agent_input_failed";
  refused.ErrorMessage = "refused";
  ASSERT_FALSE(client_->Report(ctx_, refused));
  event.Text = "after";
  EXPECT_FALSE(appendSent(*client_, "s1", event));
  EXPECT_EQ(savedJournal().eventCursors["s1"], (workerhttp::eventCursor{0, 3}));
  EXPECT_EQ(savedJournal().sequences["s1"], 1);
  std::vector<nlohmann::json> sent = reports("s1");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (nlohmann::json{{"status", "error"},
                                     {"error_type", "agent_input_failed"},
                                     {"error_message", "refused"},
                                     {"command_id", "c1"}}));
  ASSERT_EQ(server_->State().Events().Events("s1").size(), 2u);
  EXPECT_EQ(server_->State().Events().Events("s1")[1]["text"], "after");

  ASSERT_FALSE(client_->Report(ctx_, report("s1", "stopped")));
  workerhttp::JournalState settled = settledJournal(*client_);
  EXPECT_FALSE(settled.eventCursors.contains("s1"));
  EXPECT_FALSE(settled.sequences.contains("s1"));
}

TEST_F(ReportTest, QueuedReportsSurviveARestartInOrder) {
  fakebackend::Fault down = fakebackend::StatusFault(503, "", "down");
  down.Times = 2;
  server_->AddFault({"POST", outputPath("s1")}, down);
  EXPECT_TRUE(client_->Report(ctx_, report("s1", "running", "c1")));
  EXPECT_TRUE(client_->Report(ctx_, report("s1", "running", "c2")));
  ASSERT_FALSE(client_->Close());
  client_ = executionClient();
  ASSERT_FALSE(client_->recoverReports(ctx_));
  EXPECT_EQ(sentCommands("s1"), (std::vector<std::string>{"c1", "c2"}));
  EXPECT_TRUE(settledJournal(*client_).pendingReports.empty());
}

}  // namespace
