// The recording backend fake that the runtime tests build on: order, scripts, replies
// and the capability mix-ins.
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/concurrency/context.h"
#include "support/fake_backend_capabilities.h"
#include "support/fake_backend_recorder.h"
#include "support/temp_dir.h"
#include "workercore/errors.h"

namespace testsupport {
namespace {

using testing::ElementsAre;

// A start command on a fixed session and runtime with route generation 2; only the command ID,
// execution ID and revision vary.
workercore::Command startCommand(std::string id, std::string executionID, std::int64_t revision) {
  workercore::Command command;
  command.ID = std::move(id);
  command.SessionID = "sess-1";
  command.Type = "start";
  command.RuntimeID = "rt-1";
  command.RouteGeneration = 2;
  command.ExecutionID = std::move(executionID);
  command.ExecutionRevision = revision;
  return command;
}

TEST(FakeBackendTest, RecordsCallsInOrderWithTheirArguments) {
  FakeBackend backend;
  base::Context ctx = base::Context::Background();
  // QueuePoll feeds the next Poll, and the first Register names the worker worker-1.
  backend.QueuePoll({startCommand("c1", "e1", 1)});
  ASSERT_EQ(*backend.Register(ctx, workercore::Registration{}), "worker-1");
  std::vector<workercore::Command> commands = *backend.Poll(ctx, "worker-1", {"sess-0"});
  ASSERT_EQ(commands.size(), 1u);
  std::vector<workercore::ExecutionHandle> handles = *backend.Receive(ctx, "worker-1", commands);
  ASSERT_FALSE(backend.NativeStarted(ctx, handles[0]));
  ASSERT_FALSE(backend.Finish(ctx, handles[0], "succeeded"));
  EXPECT_THAT(backend.Operations(),
              ElementsAre("Register", "Poll", "Receive", "NativeStarted", "Finish"));
  std::vector<BackendCall> calls = backend.Calls();
  EXPECT_THAT(calls[1].SessionIDs, ElementsAre("sess-0"));
  EXPECT_EQ(calls[2].Commands, commands);
  EXPECT_EQ(calls[4].Outcome, "succeeded");
  // Each acknowledged transition raised the caller's handle, as the client does.
  EXPECT_EQ(calls[3].Execution->Revision, 2);
  EXPECT_EQ(calls[4].Execution->Revision, 3);
  // Traced: the command had revision 1 and Receive gave a handle at 2. NativeStarted recorded 2
  // and raised it to 3, then Finish recorded 3 and raised it to 4.
  EXPECT_EQ(handles[0]->Revision, 4);
}

TEST(FakeBackendTest, ReceiveGivesOneHandlePerCommandAndNoneWithoutIdentity) {
  FakeBackend backend;
  std::vector<workercore::Command> commands = {
      startCommand("c1", "e1", 3), startCommand("c2", "", 0), startCommand("c3", "e3", 0)};
  std::vector<workercore::ExecutionHandle> handles =
      *backend.Receive(base::Context::Background(), "w", commands);
  // There is one slot per command, empty where no handle is made, so handles line up with commands
  // by index.
  ASSERT_EQ(handles.size(), 3u);
  ASSERT_TRUE(handles[0]);
  // The handle takes its worker from the Receive call, its claim as claim- plus the command ID,
  // and its revision one above the command's, so 3 becomes 4.
  EXPECT_EQ(*handles[0],
            (workercore::Execution{"e1", "w", "sess-1", "c1", "rt-1", 2, "claim-c1", 4}));
  EXPECT_FALSE(handles[1]);
  EXPECT_FALSE(handles[2]);
}

TEST(FakeBackendTest, AbsentHandleTransitionsSucceedWithoutTheirScript) {
  FakeBackend backend;
  // This standing Finish failure would fail any call that reached the script.
  backend.ScriptAlways(BackendOp::Finish, Step::Fail(base::New("finish refused")));
  workercore::ExecutionHandle absent;
  EXPECT_FALSE(backend.Finish(base::Context::Background(), absent, "failed"));
  EXPECT_FALSE(backend.NativeStarted(base::Context::Background(), absent));
  EXPECT_FALSE(backend.RecoverUnknown(base::Context::Background(), absent));
  // Calls on an absent handle return success, yet they still appear in the record.
  EXPECT_THAT(backend.Operations(), ElementsAre("Finish", "NativeStarted", "RecoverUnknown"));
}

TEST(FakeBackendTest, ScriptedStepsRunOnceEachThenTheStandingOne) {
  FakeBackend backend;
  base::Error first = base::New("first");
  // Script queues one-shot steps that are used in order, and ScriptAlways sets the step used once
  // that queue is empty.
  backend.Script(BackendOp::Report, Step::Fail(first));
  backend.Script(BackendOp::Report, Step::Succeed());
  backend.ScriptAlways(BackendOp::Report, Step::Fail(workercore::ErrAgentSetupRejected));
  base::Context ctx = base::Context::Background();
  EXPECT_EQ(backend.Report(ctx, {}), first);
  EXPECT_FALSE(backend.Report(ctx, {}));
  EXPECT_TRUE(base::Is(backend.Report(ctx, {}), workercore::ErrAgentSetupRejected));
  EXPECT_TRUE(base::Is(backend.Report(ctx, {}), workercore::ErrAgentSetupRejected));
  // All four calls are recorded, whichever step answered them.
  EXPECT_EQ(backend.CallsOf(BackendOp::Report).size(), 4u);
}

TEST(FakeBackendTest, FailedTransitionLeavesTheHandleAlone) {
  FakeBackend backend;
  backend.Script(BackendOp::NativeStarted, Step::Fail(base::New("rejected")));
  workercore::ExecutionHandle handle = workercore::Execution{"e", "w", "s", "c", "r", 1, "k", 5};
  EXPECT_TRUE(backend.NativeStarted(base::Context::Background(), handle));
  // The refused transition leaves the revision at 5, whereas an acknowledged one would have raised
  // it to 6.
  EXPECT_EQ(handle->Revision, 5);
}

TEST(FakeBackendTest, BlockedCallWaitsForReleaseAndIsRecordedMeanwhile) {
  FakeBackend backend;
  auto gate = std::make_shared<Gate>();
  backend.Script(BackendOp::Poll, Step::Block(gate));
  backend.QueuePoll({startCommand("c1", "e1", 1)});
  base::Result<std::vector<workercore::Command>> polled;
  std::thread poller([&] { polled = backend.Poll(base::Context::Background(), "w", {}); });
  ASSERT_TRUE(gate->WaitForEntered(1));
  // The Poll is recorded before it blocks, so the record shows it while the gate is still shut.
  EXPECT_TRUE(backend.WaitForCalls(BackendOp::Poll, 1));
  // After the release the call carries on and serves the queued commands.
  gate->Release();
  poller.join();
  ASSERT_TRUE(polled.has_value());
  EXPECT_EQ(polled->size(), 1u);
}

TEST(FakeBackendTest, BlockedCallEndsWithItsContext) {
  FakeBackend backend;
  auto gate = std::make_shared<Gate>();
  // ScriptAlways makes the block the standing step, and the gate is never released, so only the
  // context can end the call.
  backend.ScriptAlways(BackendOp::AppendSessionEvent, Step::Block(gate));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Error err;
  std::thread appender([&, ctx = ctx] { err = backend.AppendSessionEvent(ctx, "s", {}); });
  ASSERT_TRUE(gate->WaitForEntered(1));
  cancel();
  appender.join();
  EXPECT_TRUE(base::Is(err, base::ErrCanceled));
}

TEST(FakeBackendTest, BlockCanFailAfterRelease) {
  FakeBackend backend;
  auto gate = std::make_shared<Gate>();
  // The gate is released before the call, so the block passes at once and returns the late failure
  // it was given.
  gate->Release();
  base::Error late = base::New("late failure");
  backend.Script(BackendOp::CommitBoundary, Step::Block(gate, late));
  EXPECT_EQ(backend.CommitBoundary(base::Context::Background(), "s", "b", {}, {}), late);
}

TEST(FakeBackendTest, PrepareBoundaryGivesQueuedPreparationThenTheInputs) {
  FakeBackend backend;
  workercore::BoundaryPreparation accepted{true, {}};
  backend.QueueBoundaryPreparation(accepted);
  std::vector<workercore::Command> inputs = {startCommand("c1", "e1", 1)};
  base::Context ctx = base::Context::Background();
  // The queued preparation is served first. Once the queue is empty, the fake answers with an
  // unaccepted preparation that carries the inputs passed in.
  EXPECT_EQ(*backend.PrepareBoundary(ctx, "s", "b", {}, inputs), accepted);
  EXPECT_EQ(*backend.PrepareBoundary(ctx, "s", "b", {}, inputs),
            (workercore::BoundaryPreparation{false, inputs}));
}

// The runtime finds exactly the capabilities a test mixed in.
struct DownloadsOnly : WithAttachmentDownload {};
// WithAccountAuthEvents also brings the plain account-auth capability, as the AuthAndDelay row
// below shows.
struct AuthAndDelay : WithAccountAuthEvents, WithDeliveryDelay {};

TEST(FakeBackendCapabilitiesTest, OffersExactlyTheMixedInCapabilities) {
  FakeBackend plain;
  DownloadsOnly downloads;
  AuthAndDelay authAndDelay;
  FullFakeBackend full;
  struct Case {
    const char* name;
    workercore::Backend* backend;
    // There is one flag per capability interface, in the order the loop checks them.
    bool download, authEvents, auth, delay, ownership, cutover, gate, refresh;
  };
  const Case cases[] = {
      {"Plain", &plain, false, false, false, false, false, false, false, false},
      {"DownloadsOnly", &downloads, true, false, false, false, false, false, false, false},
      {"AuthAndDelay", &authAndDelay, false, true, true, true, false, false, false, false},
      {"Full", &full, true, true, true, true, true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each capability is found by dynamic_cast on the Backend pointer, so a flag is true only when
    // that interface is a base of the fake.
    EXPECT_EQ(dynamic_cast<workercore::attachmentDownloader*>(c.backend) != nullptr, c.download);
    EXPECT_EQ(dynamic_cast<workercore::accountAuthEventBackend*>(c.backend) != nullptr,
              c.authEvents);
    EXPECT_EQ(dynamic_cast<workercore::accountAuthBackend*>(c.backend) != nullptr, c.auth);
    EXPECT_EQ(dynamic_cast<workercore::eventDeliveryDelayBackend*>(c.backend) != nullptr, c.delay);
    EXPECT_EQ(dynamic_cast<workercore::OwnershipClaimBackend*>(c.backend) != nullptr, c.ownership);
    EXPECT_EQ(dynamic_cast<workercore::updateCutoverBackend*>(c.backend) != nullptr, c.cutover);
    EXPECT_EQ(dynamic_cast<workercore::localGateBackend*>(c.backend) != nullptr, c.gate);
    EXPECT_EQ(dynamic_cast<workercore::agentProfileRefreshBackend*>(c.backend) != nullptr,
              c.refresh);
  }
}

TEST(FakeBackendCapabilitiesTest, MixInsShareOneRecord) {
  FullFakeBackend backend;
  base::Context ctx = base::Context::Background();
  // Calls through different mix-ins land in one shared record in call order, and even the plain
  // accessors are recorded.
  ASSERT_TRUE(backend.PollWithOwnershipClaims(ctx, "w", {"a"}, {"a"}).has_value());
  ASSERT_FALSE(backend.RefreshAgentProfiles(ctx, "w", {"p1"}));
  ASSERT_FALSE(backend.ReconcileUpdateCutover(ctx));
  (void)backend.UpdateCutoverFacts();
  ASSERT_TRUE(backend.UpdateCutoverJournalSHA256().has_value());
  EXPECT_THAT(backend.Operations(), ElementsAre("PollWithOwnershipClaims", "RefreshAgentProfiles",
                                                "ReconcileUpdateCutover", "UpdateCutoverFacts",
                                                "UpdateCutoverJournalSHA256"));
  EXPECT_THAT(backend.Calls()[0].ClaimedSessionIDs, ElementsAre("a"));
}

TEST(FakeBackendCapabilitiesTest, AccountAuthLocksSignalOnceAndLiftRaisesTheGeneration) {
  WithAccountAuthEvents backend;
  backend.LockAccountAuth();
  backend.LockAccountAuth();  // The queue holds one signal only.
  EXPECT_EQ(backend.AccountAuthLockEvents()->Len(), 1u);
  EXPECT_EQ(backend.AccountAuthState(), (workercore::AccountAuthStatus{true, 0}));
  EXPECT_TRUE(backend.AccountAuthLocked());
  // Lifting unlocks and raises the generation from 0 to 1. Locking again leaves it at 1, so only a
  // lift raises it.
  backend.LiftAccountAuthLock();
  EXPECT_EQ(backend.AccountAuthState(), (workercore::AccountAuthStatus{false, 1}));
  backend.LockAccountAuth();
  EXPECT_EQ(backend.AccountAuthLockGeneration(), 1u);
}

TEST(FakeBackendCapabilitiesTest, DownloadWritesTheFileOrFailsByScript) {
  TempDir dir;
  WithAttachmentDownload backend;
  backend.SetAttachmentContent("f1", "hello");
  base::Context ctx = base::Context::Background();
  // f1 gets the content set for it, while f2, which has none set, gets the fake's default text
  // naming its ID.
  ASSERT_FALSE(backend.DownloadAttachment(ctx, "f1", dir.path() / "a.txt"));
  ASSERT_FALSE(backend.DownloadAttachment(ctx, "f2", dir.path() / "b.txt"));
  backend.Script(BackendOp::DownloadAttachment, Step::Fail(base::New("404")));
  // A scripted failure returns an error and writes no file.
  EXPECT_TRUE(backend.DownloadAttachment(ctx, "f3", dir.path() / "c.txt"));
  std::ifstream a(dir.path() / "a.txt"), b(dir.path() / "b.txt");
  std::string aText((std::istreambuf_iterator<char>(a)), {});
  std::string bText((std::istreambuf_iterator<char>(b)), {});
  EXPECT_EQ(aText, "hello");
  EXPECT_EQ(bText, "content of f2");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "c.txt"));
}

TEST(FakeBackendCapabilitiesTest, DeliveryDelayPerSessionElseDefault) {
  WithDeliveryDelay backend;
  backend.SetDeliveryDelay("viewed", std::chrono::seconds(0));
  backend.SetDefaultDeliveryDelay(std::chrono::seconds(5));
  // The zero delay set for viewed still wins over the default, so a zero value counts as set.
  EXPECT_EQ(backend.IntermediateEventDeliveryDelay("viewed"), std::chrono::seconds(0));
  EXPECT_EQ(backend.IntermediateEventDeliveryDelay("other"), std::chrono::seconds(5));
}

TEST(FakeBackendConcurrencyTest, ManyThreadsRecordEveryCall) {
  FullFakeBackend backend;
  std::vector<std::thread> threads;
  // Eight threads of 50 appends each give the 400 calls checked below. The AccountAuthState calls
  // interleave with them, but CallsOf counts only the appends.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      base::Context ctx = base::Context::Background();
      for (int i = 0; i < 50; ++i) {
        (void)backend.AppendSessionEvent(ctx, "s", {});
        (void)backend.AccountAuthState();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(backend.CallsOf(BackendOp::AppendSessionEvent).size(), 400u);
}

}  // namespace
}  // namespace testsupport
