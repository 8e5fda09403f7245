// Starting sessions, sending inputs and stops through the runtime, against the
// recording fake backend and agent factory.
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/sprintf.h"
#include "support/files.h"
#include "workerapp/runtime_harness.h"
#include "workercore/command_error_report.h"
#include "workercore/errors.h"

namespace workerapp {
namespace {

using testing::ElementsAre;
using testsupport::BackendCall;
using testsupport::BackendOp;
using testsupport::Step;
using namespace testing_support;

// Collects the outcome of each Finish call that names an execution, in call order. Finish calls
// without an execution are skipped, so an empty result means no execution was settled by
// finishing.
std::vector<std::string> outcomes(const testsupport::FakeBackend& backend) {
  std::vector<std::string> seen;
  for (const BackendCall& call : backend.CallsOf(BackendOp::Finish))
    if (call.Execution) seen.push_back(call.Outcome);
  return seen;
}

// The reports sent, alone or with an event, in call order.
std::vector<workercore::Report> reports(const testsupport::FakeBackend& backend) {
  std::vector<workercore::Report> seen;
  for (const BackendCall& call : backend.Calls())
    if (call.Op == BackendOp::Report || call.Op == BackendOp::ReportWithEvent)
      seen.push_back(*call.SentReport);
  return seen;
}

// The session events appended, alone or with a report, in call order.
std::vector<workercore::SessionEvent> events(const testsupport::FakeBackend& backend) {
  std::vector<workercore::SessionEvent> seen;
  for (const BackendCall& call : backend.Calls())
    if (call.Op == BackendOp::AppendSessionEvent || call.Op == BackendOp::ReportWithEvent)
      seen.push_back(*call.Event);
  return seen;
}

// Counts the RecoverUnknown calls that carry an execution. These are the calls by which the
// runtime declares an execution's outcome unknown instead of finishing it.
std::size_t recoveries(const testsupport::FakeBackend& backend) {
  std::size_t count = 0;
  for (const BackendCall& call : backend.CallsOf(BackendOp::RecoverUnknown))
    if (call.Execution) ++count;
  return count;
}

// Opens through the fake, after closing the runtime's update gate when asked, so the
// start sees the gate close while its agent opens.
class GateClosingFactory : public workercore::AgentFactory {
 public:
  // Holds references, not copies. The runtime reference is bound to the caller's pointer variable,
  // which is filled in only after New returns, so Open must not run before that assignment.
  GateClosingFactory(testsupport::FakeAgentFactory& inner, Runtime*& runtime, bool close)
      : inner_(inner), runtime_(runtime), close_(close) {}
  base::Result<std::shared_ptr<workercore::Session>> Open(const base::Context& ctx,
                                                          const workercore::Turn& turn) override {
    // The result of close is discarded. Only the gate's state matters here: it is already closed
    // when the inner factory opens the agent.
    if (close_) (void)runtime_->updateGate().close("transition-1");
    return inner_.Open(ctx, turn);
  }

 private:
  testsupport::FakeAgentFactory& inner_;
  // This is a reference to the pointer rather than a copy of it, because the factory is built
  // before the runtime whose gate it closes.
  Runtime*& runtime_;
  bool close_;
};

// Crosses the gate's state with the kind of open failure. A setup-rejected error finishes the
// execution as failed while the gate is open and as cancelled once it has closed. Any other
// failure finishes nothing and asks for one recovery instead.
TEST(SessionStartTest, OpenFailureTable) {
  struct Case {
    const char* name;
    bool gateCloses;
    bool setupRejected;
    std::string finished;  // Empty: the outcome is declared unknown instead.
  };
  const Case cases[] = {
      {"GateOpenSetupRejectedFails", false, true, "failed"},
      {"GateOpenOtherFailureIsUnknown", false, false, ""},
      {"GateClosedSetupRejectedIsCancelled", true, true, "cancelled"},
      {"GateClosedOtherFailureIsUnknown", true, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::FullFakeBackend backend;
    testsupport::FakeAgentFactory fake;
    testsupport::TempDir dir;
    Runtime* runtime = nullptr;
    // gateCloses decides whether the factory closes the update gate before delegating to the fake.
    GateClosingFactory agents(fake, runtime, c.gateCloses);
    auto owned = New({.Root = dir.path().string()}, backend, agents,
                     {.TemporaryDirectory = dir.path().string()});
    // Set after New so that the factory can reach the runtime it was passed into.
    runtime = owned.get();
    // Errorf with %w wraps the sentinel under an added prefix. The rejected cases stay
    // recognisable as setup rejections, while the plain error does not.
    base::Error failure = c.setupRejected
                              ? base::Errorf("open codex: %w", workercore::ErrAgentSetupRejected)
                              : base::New("agent exited");
    fake.Script(Step::Fail(failure));
    backend.QueuePoll({claimable("c1", "start")});
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    base::Error result;
    // Run blocks until its context is cancelled, so it runs on its own thread while the test waits
    // on the fake backend.
    std::thread runner([&, ctx = ctx] { result = owned->Run(ctx); });
    // The first Report is the start's failure report. Waiting for it means the failed open has
    // been handled before the run is cancelled.
    ASSERT_TRUE(backend.WaitForCalls(BackendOp::Report, 1));
    cancel();
    runner.join();
    // An empty expected outcome selects the unknown branch: no Finish with an execution, and
    // exactly one recovery.
    if (c.finished.empty()) {
      EXPECT_TRUE(outcomes(backend).empty());
      EXPECT_EQ(recoveries(backend), 1u);
    } else {
      EXPECT_THAT(outcomes(backend), ElementsAre(c.finished));
      EXPECT_EQ(recoveries(backend), 0u);
    }
    // In every case the failure report carries the agent's error message unchanged, typed
    // agent_start_failed, for command c1.
    workercore::Report sent = reports(backend).at(0);
    EXPECT_EQ(sent.ErrorType, "agent_start_failed");
    EXPECT_EQ(sent.ErrorMessage, failure.message());
    EXPECT_EQ(sent.CommandID, "c1");
  }
}

// An agent that never finishes opening holds the polling thread only until the open's
// deadline: its start fails as any failed open does, and the next poll claims and
// starts another session.
TEST(SessionStartTest, ASilentAgentFailsItsStartAndPollingGoesOn) {
  // The open deadline is set to 100 ms, so the blocked open below fails quickly instead of holding
  // the polling thread for good.
  RuntimeHarness<> harness({}, std::chrono::seconds(10),
                           /*agentOpenTimeout=*/std::chrono::milliseconds(100));
  auto silent = std::make_shared<testsupport::Gate>();  // Never released.
  harness.agents.Script(Step::Block(silent));
  harness.backend.QueuePoll({claimable("c1", "start", "s1")});
  harness.backend.QueuePoll({claimable("c2", "start", "s2")});
  harness.Start();
  ASSERT_TRUE(harness.backend.WaitForCalls(BackendOp::Report, 1));
  workercore::Report failed = reports(harness.backend).at(0);
  EXPECT_EQ(failed.CommandID, "c1");
  EXPECT_EQ(failed.ErrorType, "agent_start_failed");
  // The check is a prefix match because the message may continue past the deadline text. The full
  // message is streamed out if the check fails.
  EXPECT_TRUE(failed.ErrorMessage.starts_with("agent open deadline exceeded"))
      << failed.ErrorMessage;
  // The agent may have taken the prompt: only the backend can settle the execution.
  EXPECT_EQ(recoveries(harness.backend), 1u);
  EXPECT_TRUE(outcomes(harness.backend).empty());

  // The second poll is taken only after the first pass ends. This shows that c2 is claimed by the
  // same polling thread that the silent open held.
  harness.WaitForPass(1);
  harness.NextPass(2);
  // Two turns were opened: the silent one for s1 and the one for s2. Only s2 is left live.
  ASSERT_EQ(harness.agents.Turns().size(), 2u);
  EXPECT_EQ(harness.agents.Turns().at(1).SessionID, "s2");
  workercore::Report started = reports(harness.backend).at(1);
  EXPECT_EQ(started.CommandID, "c2");
  EXPECT_EQ(started.Status, "running");
  EXPECT_THAT(harness.runtime().liveSessionIDs(), ElementsAre("s2"));
  // Stop returns the cancellation that ended Run, which shows no other error stopped the loop.
  EXPECT_TRUE(base::Is(harness.Stop(), base::ErrCanceled));
}

TEST(SessionStartTest, StartReportsRunningAndPublishesTheTypedPrompt) {
  RuntimeHarness<> harness;
  workercore::Command start = claimable("c1", "start");
  start.Prompt = "fix the build";
  start.PromptOrigin = "human_chat_v1";
  start.RuntimeID = "rt-1";
  start.RouteGeneration = 4;
  // Two tool homes are offered, but the turn receives only the one checked below.
  start.ToolHomes = std::map<std::string, std::string>{{"codex", "/h/codex"}, {"claude", "/h/c"}};
  harness.backend.QueuePoll({start});
  harness.Start();
  harness.WaitForPass(1);
  workercore::Turn turn = harness.agents.Turns().at(0);
  EXPECT_EQ(turn.Prompt, "fix the build");
  EXPECT_EQ(turn.Directory, harness.root());
  EXPECT_EQ(turn.ToolHome, "/h/codex");
  // The report and the prompt go to the backend together, to be journaled at once.
  EXPECT_THAT(harness.backend.Operations(),
              ElementsAre("Register", "PollWithOwnershipClaims", "Receive", "NativeStarted",
                          "ReportWithEvent"));
  // The running report copies the command's runtime ID and route generation, and names the start
  // command as its start command.
  workercore::Report startup = reports(harness.backend).at(0);
  EXPECT_EQ(startup.Status, "running");
  EXPECT_EQ(startup.WorkerID, "worker-1");
  EXPECT_EQ(startup.RuntimeID, "rt-1");
  EXPECT_EQ(startup.RouteGeneration, 4);
  EXPECT_EQ(startup.StartCommandID, "c1");
  EXPECT_EQ(startup.StartupState, "native_started");
  workercore::SessionEvent event = events(harness.backend).at(0);
  EXPECT_EQ(event.Type, "user_message");
  EXPECT_EQ(event.Actor, "user");
  EXPECT_EQ(event.Text, "fix the build");
  EXPECT_EQ(event.EventAt, "2026-01-01T00:00:00Z");
  // The payload is compared as serialized text, so the key order and the spelling of both fields
  // are part of the check.
  EXPECT_EQ(event.Payload.dump(), R"({"client_command_id":"c1","prompt_origin":"human_chat_v1"})");
  EXPECT_THAT(harness.runtime().liveSessionIDs(), ElementsAre("s1"));
  EXPECT_TRUE(base::Is(harness.Stop(), base::ErrCanceled));
}

// A worker that dies while the start's report is on the wire still owes the prompt's
// event: by the time the report leaves, the backend holds the event as well.
TEST(SessionStartTest, ThePromptIsHandedOverWithTheStartsReport) {
  RuntimeHarness<> harness;
  workercore::Command start = claimable("c1", "start");
  start.Prompt = "fix the build";
  start.PromptOrigin = "human_chat_v1";
  harness.backend.QueuePoll({start});
  // One gate blocks both kinds of report call, so whichever one the start uses is held while it is
  // in flight.
  auto onTheWire = std::make_shared<testsupport::Gate>();
  harness.backend.Script(BackendOp::Report, Step::Block(onTheWire));
  harness.backend.Script(BackendOp::ReportWithEvent, Step::Block(onTheWire));
  harness.Start();
  // The events are read while the report is still blocked. This proves the event reached the
  // backend no later than the report call.
  ASSERT_TRUE(onTheWire->WaitForEntered(1));
  std::vector<workercore::SessionEvent> handedOver = events(harness.backend);
  onTheWire->Release();
  ASSERT_EQ(handedOver.size(), 1u);
  EXPECT_EQ(handedOver[0].Text, "fix the build");
  harness.WaitForPass(1);
  // After the release, the prompt's event must not be sent again on its own.
  EXPECT_EQ(events(harness.backend).size(), 1u);  // Once only.
  EXPECT_TRUE(base::Is(harness.Stop(), base::ErrCanceled));
}

TEST(SessionStartTest, AttachmentsAreDownloadedAndListed) {
  RuntimeHarness<> harness;
  workercore::Command start = claimable("c1", "start");
  start.PromptOrigin = "human_chat_v1";
  // The two names differ only in case. The second is saved with a "2-" prefix, and its empty Mime
  // is listed as application/octet-stream.
  start.Attachments = {{.FileID = "f1", .Name = "a.txt", .Mime = "text/plain", .Size = 3},
                       {.FileID = "f2", .Name = "A.TXT", .Mime = "", .Size = 5}};
  harness.backend.QueuePoll({start});
  harness.Start();
  harness.WaitForPass(1);
  const std::string folder = harness.tmp() + "/quorbel/attachments/s1/c1";
  EXPECT_EQ(harness.agents.Turns().at(0).Prompt,
            "[Attached files] The user attached these files; they are saved on this machine:\n"
            "- " +
                folder +
                "/a.txt (text/plain, 3 bytes)\n"
                "- " +
                folder + "/2-A.TXT (application/octet-stream, 5 bytes)");
  // The expected text is what the fake backend serves for file ID f2.
  EXPECT_EQ(testsupport::ReadFileText(folder + "/2-A.TXT"), "content of f2");
  // Both the command folder and its session parent are created with owner-only permissions, 0700.
  EXPECT_EQ(testsupport::ModeOf(folder), 0700u);
  EXPECT_EQ(testsupport::ModeOf(harness.tmp() + "/quorbel/attachments/s1"), 0700u);
  workercore::SessionEvent event = events(harness.backend).at(0);
  EXPECT_EQ(event.Text, "\xF0\x9F\x93\x8E a.txt\n\xF0\x9F\x93\x8E A.TXT");
  // The event payload lists each attachment with its declared size; the second one's is 5.
  EXPECT_EQ(event.Payload["attachments"][1]["size"], 5);
  EXPECT_TRUE(base::Is(harness.Stop(), base::ErrCanceled));
}

// Each case fails before any agent opens. The execution finishes failed, the report is a command
// error report, and the factory records no turn.
TEST(SessionStartTest, FailuresBeforeTheAgentOpensFinishTheExecutionFailed) {
  struct Case {
    const char* name;
    std::string directory;
    bool attachmentFails;
    bool attachmentFolderIsAFile;
    std::string errorType;
  };
  const Case cases[] = {
      {"WorkingFolderOutsideTheRoots", "/definitely/elsewhere", false, false,
       "work_dir_prepare_failed"},
      {"AttachmentDownloadFails", "", true, false, "attachment_download_failed"},
      {"AttachmentFolderIsAFile", "", false, true, "attachment_download_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeHarness<> harness;
    workercore::Command start = claimable("c1", "start");
    start.Directory = c.directory;
    start.Attachments = {{.FileID = "f1", .Name = "a", .Mime = "", .Size = 1}};
    if (c.attachmentFails)
      harness.backend.Script(BackendOp::DownloadAttachment, Step::Fail(base::New("gone")));
    const std::string sessionFolder = harness.tmp() + "/quorbel/attachments/s1";
    if (c.attachmentFolderIsAFile) {
      // The parent tree is created, but a plain file sits where the session's attachment folder
      // belongs, so preparing that folder fails with the message checked below.
      std::filesystem::create_directories(harness.tmp() + "/quorbel/attachments");
      testsupport::WriteFileText(sessionFolder, "");
    }
    harness.backend.QueuePoll({start});
    harness.Start();
    harness.WaitForPass(1);
    EXPECT_THAT(outcomes(harness.backend), ElementsAre("failed"));
    EXPECT_EQ(reports(harness.backend).at(0).ErrorType, c.errorType);
    EXPECT_TRUE(workercore::IsCommandErrorReport(reports(harness.backend).at(0)));
    if (c.attachmentFolderIsAFile) {
      EXPECT_EQ(reports(harness.backend).at(0).ErrorMessage,
                "attachment directory " + sessionFolder + " is not a directory");
    }
    EXPECT_TRUE(harness.agents.Turns().empty());
    EXPECT_TRUE(base::Is(harness.Stop(), base::ErrCanceled));
  }
}

TEST(SessionStartTest, PrewarmReportsIdleAndSucceeds) {
  RuntimeHarness<> harness;
  workercore::Command start = claimable("c1", "start");
  start.Prewarm = true;
  // The prompt is set but must be ignored: a prewarm appends no event and only reports idle.
  start.Prompt = "ignored";
  start.PromptOrigin = "human_chat_v1";
  harness.backend.QueuePoll({start});
  harness.Start();
  harness.WaitForPass(1);
  EXPECT_TRUE(harness.agents.Turns().at(0).Prewarm);
  EXPECT_EQ(reports(harness.backend).at(0).Status, "idle");
  EXPECT_THAT(outcomes(harness.backend), ElementsAre("succeeded"));
  EXPECT_TRUE(events(harness.backend).empty());
  // The loop was handed no batch: the session's end settles nothing more.
  auto session = harness.agents.WaitForSession(1);
  // Ending the turn must lead to Close without adding a second Finish for the prewarm execution.
  session->EndTurn("stopped");
  ASSERT_TRUE(session->WaitForCalls(testsupport::SessionOp::Close, 1));
  EXPECT_THAT(outcomes(harness.backend), ElementsAre("succeeded"));
  EXPECT_TRUE(base::Is(harness.Stop(), base::ErrCanceled));
}

TEST(SessionStartTest, SecondStartOfALiveSessionIsRefused) {
  RuntimeHarness<> harness;
  workercore::Command first = claimable("c1", "start");
  harness.backend.QueuePoll({first});
  harness.Start();
  harness.WaitForPass(1);
  workercore::Command repolled = first;  // The same execution, delivered again.
  workercore::Command second = claimable("c2", "start");
  // The repolled c1 and the new c2 both carry the default session, which is already live from the
  // first pass.
  harness.backend.QueuePoll({repolled, second});
  harness.NextPass(2);
  std::vector<workercore::Report> sent = reports(harness.backend);
  // There are three reports: c1's running report, then one refusal for each of the two starts.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].ErrorType, "session_already_active");
  EXPECT_EQ(sent[1].ErrorMessage, "session already has a native agent");
  EXPECT_EQ(sent[2].ErrorType, "session_already_active");
  // Only the other start's execution is finished; the live one keeps running.
  auto finishes = harness.backend.CallsOf(BackendOp::Finish);
  ASSERT_EQ(finishes.size(), 1u);
  // In these fakes an execution's ID is "exec-" followed by its command ID, so only c2's execution
  // is finished.
  EXPECT_EQ(finishes[0].Execution->ID, "exec-c2");
  EXPECT_EQ(finishes[0].Outcome, "failed");
  EXPECT_EQ(harness.agents.Turns().size(), 1u);
  EXPECT_TRUE(base::Is(harness.Stop(), base::ErrCanceled));
}

TEST(SessionStartTest, InputWithoutALiveAgent) {
  RuntimeHarness<> harness;
  // No session is live for the first input, so it is refused. The second carries a resume ID, so
  // an agent is reopened for s2 from it.
  workercore::Command lost = claimable("i1", "input");
  workercore::Command resumed = claimable("i2", "input", "s2");
  resumed.ResumeID = "native-7";
  resumed.ExecutionClaimID = "claim-i2";
  harness.backend.QueuePoll({lost, resumed});
  harness.Start();
  harness.WaitForPass(1);
  std::vector<workercore::Report> sent = reports(harness.backend);
  ASSERT_EQ(sent.size(), 1u);  // The reopened input's running state comes from its claim.
  EXPECT_EQ(sent[0].ErrorType, "session_not_active");
  EXPECT_EQ(sent[0].ErrorMessage, "cannot send input without an active native agent");
  EXPECT_THAT(outcomes(harness.backend), ElementsAre("failed"));
  // The only turn opened is the resumed one, and it carries the native resume ID from the command.
  EXPECT_EQ(harness.agents.Turns().at(0).ResumeID, "native-7");
  EXPECT_THAT(harness.runtime().liveSessionIDs(), ElementsAre("s2"));
  EXPECT_TRUE(base::Is(harness.Stop(), base::ErrCanceled));
}

TEST(SessionStartTest, InputWaitingOnAFullQueueFailsWhenTheSessionCloses) {
  RuntimeHarness<> harness;
  harness.backend.QueuePoll({claimable("c0", "start")});
  harness.Start();
  harness.WaitForPass(1);
  auto session = harness.agents.WaitForSession(1);
  // The record is kept so the test can close the session's control queue directly while an input
  // waits.
  std::shared_ptr<activeSession> record = harness.runtime().lookupSession("s1");
  ASSERT_TRUE(record);
  // The loop takes the first input and blocks delivering it, so that the queue fills
  // up behind it and the last input has to wait for room.
  auto delivering = std::make_shared<testsupport::Gate>();
  session->Script(testsupport::SessionOp::Send, Step::Block(delivering));
  harness.backend.QueuePoll({claimable("i0", "input")});
  harness.NextPass(2);
  ASSERT_TRUE(delivering->WaitForEntered(1));
  std::vector<workercore::Command> inputs;
  // The test sends kControlCapacity + 1 inputs. With i0 held inside Send, i1 through iN fill a
  // queue of capacity N, and i(N+1) must wait. The check on "i33" below assumes a capacity of 32.
  for (std::size_t i = 1; i <= activeSession::kControlCapacity + 1; ++i)
    inputs.push_back(claimable("i" + std::to_string(i), "input"));
  harness.backend.QueuePoll(inputs);
  harness.clock.Advance(std::chrono::seconds(5));
  // senderWaited is signalled when a sender finds the queue full. Waiting on it in real time, up
  // to 30 s, ensures the last input is blocked before the queue closes.
  ASSERT_TRUE(
      record->senderWaited.WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  // The session closes its queue while the input waits.
  closedControl queued = record->closeControl(/*authenticationLost=*/false);
  // Closing hands back every batch still queued, one per waiting input, so the capacity count
  // comes back.
  EXPECT_EQ(queued.batches.size(), activeSession::kControlCapacity);
  // The second report is the refusal of the input that was waiting for room; the first is c0's
  // start report.
  ASSERT_TRUE(harness.backend.WaitForCalls(BackendOp::Report, 2));
  workercore::Report refused = reports(harness.backend).at(1);
  EXPECT_EQ(refused.CommandID, "i33");
  EXPECT_EQ(refused.ErrorType, "session_not_active");
  EXPECT_EQ(refused.ErrorMessage, "cannot send input after the native session closed");
  harness.clock.WaitForSleepers(1);
  std::size_t failed = 0;
  for (const BackendCall& call : harness.backend.CallsOf(BackendOp::Finish))
    if (call.Execution && call.Execution->ID == "exec-i33" && call.Outcome == "failed") ++failed;
  // The refused input's execution is finished as failed exactly once.
  EXPECT_EQ(failed, 1u);
  // Releasing the blocked Send keeps the session loop from staying stuck while Stop runs.
  delivering->Release();
  EXPECT_TRUE(base::Is(harness.Stop(), base::ErrCanceled));
}

TEST(SessionStartTest, StopWithoutALiveSessionIsReportedAtOnce) {
  RuntimeHarness<> harness;
  // A recover_stop is handled like a stop. Neither has a live session, so each is answered at once
  // with a stopped report for its own session ID.
  harness.backend.QueuePoll({claimable("x1", "stop", "s5"), claimable("x2", "recover_stop", "s6")});
  harness.Start();
  harness.WaitForPass(1);
  std::vector<workercore::Report> sent = reports(harness.backend);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].SessionID, "s5");
  EXPECT_EQ(sent[0].Status, "stopped");
  EXPECT_EQ(sent[1].SessionID, "s6");
  EXPECT_TRUE(
      harness.logs.Contains("quorbel-worker: stop command x1 has no active native session s5"));
  EXPECT_TRUE(base::Is(harness.Stop(), base::ErrCanceled));
}

// The factory closes the gate before the fake opens. The opened session must be stopped and
// closed, no report may be sent, and the execution goes to recovery instead.
TEST(SessionStartTest, GateClosedAfterOpeningDiscardsTheSession) {
  testsupport::FullFakeBackend backend;
  testsupport::FakeAgentFactory fake;
  testsupport::TempDir dir;
  Runtime* runtime = nullptr;
  GateClosingFactory agents(fake, runtime, /*close=*/true);
  auto owned = New({.Root = dir.path().string()}, backend, agents,
                   {.TemporaryDirectory = dir.path().string()});
  runtime = owned.get();
  backend.QueuePoll({claimable("c1", "start")});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Error result;
  std::thread runner([&, ctx = ctx] { result = owned->Run(ctx); });
  // The recovery call is awaited before cancelling. After it, the discarded session must be gone
  // from the live set.
  ASSERT_TRUE(backend.WaitForCalls(BackendOp::RecoverUnknown, 1));
  cancel();
  runner.join();
  auto session = fake.Sessions().at(0);
  EXPECT_EQ(session->CountOf(testsupport::SessionOp::Stop), 1u);
  EXPECT_EQ(session->CountOf(testsupport::SessionOp::Close), 1u);
  EXPECT_TRUE(backend.CallsOf(BackendOp::Report).empty());
  EXPECT_TRUE(owned->liveSessionIDs().empty());
}

}  // namespace
}  // namespace workerapp
