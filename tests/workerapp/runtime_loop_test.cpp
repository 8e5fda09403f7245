// The runtime loop against the recording fake backend: grouping and claiming, the poll
// cadence on the manual clock, authentication changes, admission rejections, profile
// refreshes and the end of Run.
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/concurrency/signal.h"
#include "base/sprintf.h"
#include "workerapp/errors.h"
#include "workerapp/runtime_harness.h"
#include "workercore/worker_admission_rejection.h"

namespace workerapp {
namespace {

using testing::ElementsAre;
using testsupport::BackendOp;
using testsupport::Step;
using namespace testing_support;

std::vector<std::string> commandIDs(const std::vector<workercore::Command>& commands) {
  std::vector<std::string> ids;
  for (const auto& command : commands) ids.push_back(command.ID);
  return ids;
}

// Lists the command ids of every Report call, in call order.
std::vector<std::string> reportedCommands(const testsupport::FakeBackend& backend) {
  std::vector<std::string> ids;
  for (const auto& call : backend.CallsOf(BackendOp::Report)) ids.push_back(call.CommandID);
  return ids;
}

// Builds an input in session s9 with a boundary and a place in that boundary's sequence, and such
// commands are never claimed.
workercore::Command boundaryCommand(std::string id, std::string boundary, std::int64_t seq) {
  workercore::Command made = claimable(std::move(id), "input", "s9");
  made.BoundaryID = std::move(boundary);
  made.InputSeq = seq;
  return made;
}

// Of the six commands, B1 to B3 share boundary B, C has its own, and S and W have none. Groups
// keep the order of their first command, so B (first seen as B3) comes before S, which comes
// before C.
TEST(RuntimeLoopTest, GroupsByBoundaryAndClaimsOnlyCommandsWithoutOne) {
  RuntimeHarness<> harness;
  harness.backend.QueuePoll({boundaryCommand("B3", "B", 3), claimable("S", "start", "s2"),
                             boundaryCommand("B1", "B", 1), boundaryCommand("C", "C", 1),
                             boundaryCommand("B2", "B", 2), claimable("W", "weird", "s3")});
  harness.Start();
  harness.WaitForPass(1);
  auto receives = harness.backend.CallsOf(BackendOp::Receive);
  // There is one Receive for each command without a boundary, each claimed alone: S, then W.
  ASSERT_EQ(receives.size(), 2u);
  EXPECT_THAT(commandIDs(receives[0].Commands), ElementsAre("S"));
  EXPECT_THAT(commandIDs(receives[1].Commands), ElementsAre("W"));  // Claimed, then ignored.
  // Dispatch follows the groups' order: [B1 B2 B3] (no live agent), [S], [C].
  EXPECT_THAT(reportedCommands(harness.backend), ElementsAre("B1", "S", "C"));
  // Only the start command S opens an agent turn, while group B, sorted by InputSeq, yields a
  // single report for B1.
  EXPECT_EQ(harness.agents.Turns().size(), 1u);
  EXPECT_TRUE(base::Is(harness.Stop(), base::ErrCanceled));
}

TEST(RuntimeLoopTest, ClaimReplyWithTheWrongCountStartsNothing) {
  RuntimeHarness<> harness;
  harness.backend.QueuePoll({claimable("c1", "start")});
  // The claim reply holds no executions for one command, so the count mismatch is logged and
  // nothing starts.
  harness.backend.QueueReceive({});
  harness.Start();
  harness.WaitForPass(1);
  EXPECT_TRUE(harness.agents.Turns().empty());
  EXPECT_TRUE(harness.logs.Contains(
      "quorbel-worker: receive command batch returned 0 executions for 1 commands"));
  EXPECT_TRUE(base::Is(harness.Stop(), base::ErrCanceled));
}

TEST(RuntimeLoopTest, Cadence) {
  struct Case {
    const char* name;
    std::chrono::milliseconds pollTakes;
    bool pollFails;
    std::chrono::milliseconds waitAfter;  // Manual time between the poll's end and the next.
  };
  // The interval is 5 s from the start of one poll to the start of the next. A 2 s poll waits 3 s
  // more, a 7 s poll is followed at once, and a failed poll waits a full 5 s from its end.
  const Case cases[] = {
      {"QuickPassWaitsOutTheInterval", std::chrono::seconds(2), false, std::chrono::seconds(3)},
      {"SlowPassGoesAgainAtOnce", std::chrono::seconds(7), false, std::chrono::seconds(0)},
      {"FailedPollWaitsAFullInterval", std::chrono::seconds(2), true, std::chrono::seconds(5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeHarness<> harness;
    auto gate = std::make_shared<testsupport::Gate>();
    harness.backend.Script(harness.pollOp(),
                           Step::Block(gate, c.pollFails ? base::New("backend down") : nullptr));
    harness.Start();
    // Time moves only after the poll is inside the backend, so the poll's own duration counts
    // against the interval.
    ASSERT_TRUE(gate->WaitForEntered(1));
    harness.clock.Advance(c.pollTakes);
    gate->Release();
    if (c.waitAfter.count() > 0) {
      harness.clock.WaitForSleepers(1);
      // One millisecond short of the due time no second poll has started, and the final
      // millisecond starts it.
      harness.clock.Advance(c.waitAfter - std::chrono::milliseconds(1));
      EXPECT_EQ(harness.backend.CallsOf(harness.pollOp()).size(), 1u);
      EXPECT_FALSE(harness.logs.Contains("poll failed"));
      harness.clock.Advance(std::chrono::milliseconds(1));
    }
    // In the slow case the loop reaches here without sleeping at all.
    ASSERT_TRUE(harness.backend.WaitForCalls(harness.pollOp(), 2));
    EXPECT_EQ(harness.logs.Contains("quorbel-worker: poll failed: backend down"), c.pollFails);
    EXPECT_TRUE(base::Is(harness.Stop(), base::ErrCanceled));
  }
}

TEST(RuntimeLoopTest, CommandsPolledAcrossAnAuthenticationChangeAreDropped) {
  RuntimeHarness<> harness;
  auto gate = std::make_shared<testsupport::Gate>();
  harness.backend.Script(harness.pollOp(), Step::Block(gate));
  harness.backend.QueuePoll({claimable("c1", "start")});
  harness.Start();
  ASSERT_TRUE(gate->WaitForEntered(1));
  // Because the generation changes while the poll is blocked, the poll's commands are dropped
  // without being claimed.
  harness.backend.AdvanceAccountAuthGeneration();  // A new generation while the poll runs.
  gate->Release();
  // The next pass follows at once, without waiting for the interval.
  ASSERT_TRUE(harness.backend.WaitForCalls(harness.pollOp(), 2));
  EXPECT_TRUE(harness.backend.CallsOf(BackendOp::Receive).empty());
  EXPECT_TRUE(harness.agents.Turns().empty());
  EXPECT_TRUE(base::Is(harness.Stop(), base::ErrCanceled));
}

// Models an admission rejection whose code, worker id, limit and uid are all set by the caller, so
// the table can vary each field the runtime reads.
class Rejection final : public workercore::workerAdmissionRejection {
 public:
  Rejection(std::string code, std::string id, std::int64_t limit, std::string uid)
      : code_(std::move(code)), id_(std::move(id)), limit_(limit), uid_(std::move(uid)) {}
  std::string message() const override { return "backend refused worker: " + code_; }
  std::string WorkerAdmissionCode() const override { return code_; }
  std::string WorkerAdmissionID() const override { return id_; }
  std::int64_t WorkerAdmissionLimit() const override { return limit_; }
  std::string WorkerAdmissionUID() const override { return uid_; }

 private:
  std::string code_, id_;
  std::int64_t limit_;
  std::string uid_;
};

// With the defaults, uid u1 and worker id worker-1 are both non-empty, so only the code and the
// limit decide the outcome.
base::Error rejection(std::string code, std::int64_t limit, std::string uid = "u1",
                      std::string id = "worker-1") {
  return base::Error(
      std::make_shared<Rejection>(std::move(code), std::move(id), limit, std::move(uid)));
}

TEST(RuntimeLoopTest, AdmissionRejectionTable) {
  struct Case {
    const char* name;
    BackendOp op;
    base::Error failure;
    bool endsRun;
  };
  // Run ends only for the replaced or limit code with limit 2, a non-empty uid and a non-empty
  // worker id. That holds whether the rejection comes from the poll or the claim, and even when it
  // is wrapped with %w. Any other combination is logged as a poll failure and the loop goes on.
  const Case cases[] = {
      {"ReplacedAtLimitTwo", BackendOp::PollWithOwnershipClaims,
       rejection("worker_connection_replaced", 2), true},
      {"LimitReached", BackendOp::PollWithOwnershipClaims, rejection("worker_connection_limit", 2),
       true},
      {"WrappedStillCounts", BackendOp::PollWithOwnershipClaims,
       base::Errorf("poll: %w", rejection("worker_connection_limit", 2)), true},
      {"ClaimRejected", BackendOp::Receive, rejection("worker_connection_replaced", 2), true},
      {"LimitThreeIsAnOrdinaryFailure", BackendOp::PollWithOwnershipClaims,
       rejection("worker_connection_replaced", 3), false},
      {"EmptyUIDIsAnOrdinaryFailure", BackendOp::PollWithOwnershipClaims,
       rejection("worker_connection_replaced", 2, ""), false},
      {"EmptyWorkerIDIsAnOrdinaryFailure", BackendOp::PollWithOwnershipClaims,
       rejection("worker_connection_replaced", 2, "u1", ""), false},
      {"OtherCodeIsAnOrdinaryFailure", BackendOp::PollWithOwnershipClaims,
       rejection("worker_busy", 2), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeHarness<> harness;
    harness.backend.QueuePoll({claimable("c1", "start")});
    // In the Receive case the poll returns c1 and its claim fails, so the rejection arrives on the
    // claim path.
    harness.backend.Script(c.op, Step::Fail(c.failure));
    harness.Start();
    if (c.endsRun) {
      base::Error result = harness.Join();
      // Run returns the rejection or an error wrapping it, and c1 never reaches an agent.
      EXPECT_TRUE(base::Is(result, c.failure)) << result.message();
      EXPECT_TRUE(harness.agents.Turns().empty());
      continue;
    }
    // An ordinary failure makes the loop sleep a full interval before the second poll.
    harness.clock.WaitForSleepers(1);
    harness.clock.Advance(std::chrono::seconds(5));
    ASSERT_TRUE(harness.backend.WaitForCalls(harness.pollOp(), 2));
    EXPECT_TRUE(harness.logs.Contains("quorbel-worker: poll failed: backend refused worker"));
    EXPECT_TRUE(base::Is(harness.Stop(), base::ErrCanceled));
  }
}

// While a refresh runs, every refresh command that arrives folds into one queued
// refresh: of the profiles they all name, or of every profile (no ids) when they differ.
TEST(RuntimeLoopTest, ProfileRefreshesAreNeverClaimedAndCoalesceBehindTheOneRunning) {
  const struct {
    const char* name;
    std::vector<std::vector<std::string>> queued;  // Ids of the commands after the first.
    std::vector<std::string> want;                 // Ids of the one refresh after the first.
  } cases[] = {
      {"OneCommand", {{"p2", "p3"}}, {"p2", "p3"}},
      {"ThousandCommandsOfTheSameProfiles",
       std::vector<std::vector<std::string>>(1000, {"p2"}),
       {"p2"}},
      {"DifferentProfilesRefreshEveryProfile", {{"p2"}, {"p3"}}, {}},
      {"EveryProfileCoversAList", {{"p2"}, {}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeHarness<> harness;
    // The session id is empty because refreshes are not session work. The first refresh, for p1,
    // is held in the backend while the rest arrive in the same poll.
    workercore::Command first = claimable("r0", "refresh_profiles", "");
    first.ProfileIDs = {"p1"};
    std::vector<workercore::Command> commands{first};
    for (const auto& ids : c.queued) {
      // Ids r1, r2 and so on follow each command's position in the batch.
      workercore::Command more =
          claimable("r" + std::to_string(commands.size()), "refresh_profiles", "");
      more.ProfileIDs = ids;
      commands.push_back(std::move(more));
    }
    harness.backend.QueuePoll(commands);
    auto gate = std::make_shared<testsupport::Gate>();
    // The refresh blocks on the gate, so the remaining commands are handled while it runs.
    harness.backend.Script(BackendOp::RefreshAgentProfiles, Step::Block(gate));
    harness.Start();
    harness.WaitForPass(1);
    ASSERT_TRUE(gate->WaitForEntered(1));
    // There is still only one call while the first refresh runs, and even a thousand queued
    // commands have not started refreshes of their own.
    EXPECT_EQ(harness.backend.CallsOf(BackendOp::RefreshAgentProfiles).size(), 1u);
    gate->Release();
    ASSERT_TRUE(harness.backend.WaitForCalls(BackendOp::RefreshAgentProfiles, 2));
    EXPECT_TRUE(base::Is(harness.Stop(), base::ErrCanceled));  // Waits for the refreshes.
    auto refreshes = harness.backend.CallsOf(BackendOp::RefreshAgentProfiles);
    ASSERT_EQ(refreshes.size(), 2u);
    EXPECT_THAT(refreshes[0].ProfileIDs, ElementsAre("p1"));
    // The one queued refresh carries the shared list when every command names the same profiles,
    // and no ids (every profile) otherwise. A command with no ids already asks for every profile.
    EXPECT_EQ(refreshes[1].ProfileIDs, c.want);
    EXPECT_EQ(refreshes[1].WorkerID, "worker-1");
    EXPECT_TRUE(harness.backend.CallsOf(BackendOp::Receive).empty());
  }
}

TEST(RuntimeLoopTest, RunEndsWhileARefreshIsRunningAndWaitsForIt) {
  RuntimeHarness<> harness;
  harness.backend.QueuePoll({claimable("r1", "refresh_profiles", "")});
  auto gate = std::make_shared<testsupport::Gate>();  // Never released: the context ends it.
  harness.backend.Script(BackendOp::RefreshAgentProfiles, Step::Block(gate));
  harness.Start();
  harness.WaitForPass(1);
  ASSERT_TRUE(gate->WaitForEntered(1));
  // Stop cancels Run's context, which the held refresh sees, and Run waits for it while the
  // refresh logs the cancellation.
  EXPECT_TRUE(base::Is(harness.Stop(), base::ErrCanceled));
  EXPECT_TRUE(
      harness.logs.Contains("quorbel-worker: refresh agent profiles failed: context canceled"));
}

TEST(RuntimeLoopTest, DrainingNamesLiveSessionsAsOwnershipClaims) {
  // The same start runs in both modes, and only draining adds live sessions as ownership claims.
  for (const char* mode : {"draining", "active"}) {
    SCOPED_TRACE(mode);
    RuntimeHarness<> harness(
        Config{.RuntimeInfo = std::map<std::string, std::string>{{"worker_mode", mode}}});
    harness.backend.QueuePoll({claimable("c1", "start")});
    harness.Start();
    harness.WaitForPass(1);
    // The second poll is the first one made after s1 went live.
    harness.NextPass(2);
    auto polls = harness.backend.CallsOf(BackendOp::PollWithOwnershipClaims);
    // Live sessions are listed in both modes.
    EXPECT_THAT(polls[1].SessionIDs, ElementsAre("s1"));
    if (std::string(mode) == "draining")
      EXPECT_THAT(polls[1].ClaimedSessionIDs, ElementsAre("s1"));
    else
      EXPECT_TRUE(polls[1].ClaimedSessionIDs.empty());
    EXPECT_TRUE(base::Is(harness.Stop(), base::ErrCanceled));
  }
}

// A backend without ownership claims gets plain polls, so its first pass after registering makes
// one Poll and nothing else.
TEST(RuntimeLoopTest, PlainBackendPollsWithoutOwnershipClaims) {
  RuntimeHarness<testsupport::FakeBackend> harness;
  harness.Start();
  harness.WaitForPass(1);
  EXPECT_THAT(harness.backend.Operations(), ElementsAre("Register", "Poll"));
  EXPECT_TRUE(base::Is(harness.Stop(), base::ErrCanceled));
}

TEST(RuntimeLoopTest, RegistrationFailureEndsRun) {
  RuntimeHarness<> harness;
  harness.backend.Script(BackendOp::Register, Step::Fail(base::New("no route")));
  harness.Start();
  // The registration error is wrapped with "register worker", and Run ends before any poll.
  EXPECT_EQ(harness.Join().message(), "register worker: no route");
  EXPECT_TRUE(harness.backend.CallsOf(harness.pollOp()).empty());
}

TEST(RuntimeLoopTest, StopDuringRegistrationEndsRunWithTheCancellation) {
  RuntimeHarness<> harness;
  auto gate = std::make_shared<testsupport::Gate>();
  harness.backend.Script(BackendOp::Register, Step::Block(gate));
  harness.Start();
  ASSERT_TRUE(gate->WaitForEntered(1));
  base::Error result = harness.Stop();
  // A stop during registration returns the cancellation without any wrapping.
  EXPECT_EQ(result.message(), "context canceled");
  EXPECT_TRUE(base::Is(result, base::ErrCanceled));
}

TEST(RuntimeLoopTest, LockSignalClosesSessionsAndEndsRun) {
  RuntimeHarness<> harness;
  harness.backend.QueuePoll({claimable("c1", "start")});
  harness.Start();
  harness.WaitForPass(1);
  auto session = harness.agents.WaitForSession(1);
  ASSERT_TRUE(session);
  // Locking account auth ends Run with an authentication failure without any clock advance, and
  // the live session is stopped once and closed once.
  harness.backend.LockAccountAuth();
  base::Error result = harness.Join();
  EXPECT_TRUE(base::Is(result, ErrWorkerAuthenticationFailed)) << result.message();
  EXPECT_EQ(session->CountOf(testsupport::SessionOp::Stop), 1u);
  EXPECT_EQ(session->CountOf(testsupport::SessionOp::Close), 1u);
}

TEST(RuntimeLoopTest, LockedAtTheStartOfAPassEndsRun) {
  // With this backend the lock is a state read at the start of a pass, so Run ends only when the
  // clock reaches the next pass.
  RuntimeHarness<testsupport::WithAccountAuth> harness;
  harness.backend.QueuePoll({claimable("c1", "start")});
  harness.Start();
  harness.WaitForPass(1);
  auto session = harness.agents.WaitForSession(1);
  harness.backend.SetAccountAuthLocked(true);
  harness.clock.Advance(std::chrono::seconds(5));
  EXPECT_TRUE(base::Is(harness.Join(), ErrWorkerAuthenticationFailed));
  EXPECT_EQ(session->CountOf(testsupport::SessionOp::Stop), 1u);
}

TEST(RuntimeLoopTest, ClosingThroughAGenerationKeepsLaterSessions) {
  RuntimeHarness<> harness;
  harness.backend.QueuePoll({claimable("c1", "start", "s1")});
  harness.Start();
  harness.WaitForPass(1);
  // s1 started in generation 0 and s2 in generation 1.
  harness.backend.AdvanceAccountAuthGeneration();  // Generation 1 from now on.
  harness.backend.QueuePoll({claimable("c2", "start", "s2")});
  harness.NextPass(2);
  ASSERT_THAT(harness.runtime().liveSessionIDs(), ElementsAre("s1", "s2"));
  // Closes only the sessions started in generations up to 0, which stops s1 and leaves s2 live.
  harness.runtime().closeSessionsThroughAuthGeneration(0);
  EXPECT_THAT(harness.runtime().liveSessionIDs(), ElementsAre("s2"));
  EXPECT_EQ(harness.agents.Sessions()[0]->CountOf(testsupport::SessionOp::Stop), 1u);
  EXPECT_EQ(harness.agents.Sessions()[1]->CountOf(testsupport::SessionOp::Stop), 0u);
  EXPECT_TRUE(base::Is(harness.Stop(), base::ErrCanceled));
}

// An input polled after the account authentication changed ends its session on the
// polling thread: an agent that never takes that stop holds the poll only for the stop
// grace, after which its session is closed (which ends its process group).
TEST(RuntimeLoopTest, AnAgentThatNeverStopsForAnAuthenticationChangeHoldsThePollOnlyForTheGrace) {
  // The session stop grace is 50 ms, and the other durations keep their defaults.
  RuntimeHarness<> harness({}, std::chrono::seconds(10), std::chrono::seconds(30),
                           std::chrono::milliseconds(50));
  harness.backend.QueuePoll({claimable("c1", "start", "s1")});
  harness.Start();
  harness.WaitForPass(1);
  auto never = std::make_shared<testsupport::Gate>();  // Never released.
  harness.agents.Sessions()[0]->ScriptAlways(testsupport::SessionOp::Stop,
                                             testsupport::Step::Block(never));
  harness.backend.AdvanceAccountAuthGeneration();
  // The input for s1, polled after the auth change, is cancelled rather than run.
  harness.backend.QueuePoll({claimable("i1", "input", "s1")});
  // Starts the second pass, which polls i1.
  harness.clock.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(harness.backend.WaitForCalls(testsupport::BackendOp::Finish, 1));
  const testsupport::BackendCall finished =
      harness.backend.CallsOf(testsupport::BackendOp::Finish).front();
  EXPECT_EQ(finished.Execution->ID + "=" + finished.Outcome, "exec-i1=cancelled");
  // The second pass completes, so the stop that never ends held the poll only for the grace.
  harness.WaitForPass(2);
  // The loop may have run the stop; whichever thread waited past the grace closed it.
  EXPECT_EQ(harness.agents.Sessions()[0]->CountOf(testsupport::SessionOp::Close), 1u);
  EXPECT_TRUE(harness.runtime().liveSessionIDs().empty());
  // A third pass shows that the loop keeps polling.
  harness.NextPass(3);
  EXPECT_TRUE(base::Is(harness.Stop(), base::ErrCanceled));
}

TEST(RuntimeLoopTest, RunClosesEverySessionWhenItEnds) {
  RuntimeHarness<> harness;
  harness.backend.QueuePoll({claimable("c1", "start", "s1"), claimable("c2", "start", "s2")});
  harness.Start();
  harness.WaitForPass(1);
  // Run's return already means each session was stopped and closed, so the checks below need no
  // waiting.
  EXPECT_TRUE(base::Is(harness.Stop(), base::ErrCanceled));
  EXPECT_TRUE(harness.runtime().liveSessionIDs().empty());
  for (const auto& session : harness.agents.Sessions()) {
    EXPECT_EQ(session->CountOf(testsupport::SessionOp::Stop), 1u);
    EXPECT_EQ(session->CountOf(testsupport::SessionOp::Close), 1u);
  }
}

TEST(RuntimeLoopTest, AStopThatNeverEndsHoldsTheEndOfRunOnlyForTheGrace) {
  // The loop shutdown grace is 200 ms.
  RuntimeHarness<> harness({}, std::chrono::milliseconds(200));
  harness.backend.QueuePoll({claimable("c1", "start", "s1"), claimable("c2", "start", "s2")});
  harness.Start();
  harness.WaitForPass(1);
  auto never = std::make_shared<testsupport::Gate>();  // Never released.
  for (const auto& session : harness.agents.Sessions())
    session->ScriptAlways(testsupport::SessionOp::Stop, testsupport::Step::Block(never));
  EXPECT_TRUE(base::Is(harness.Stop(), base::ErrCanceled));
  // Both stops were started even though neither can finish, and each session is closed after the
  // grace.
  EXPECT_EQ(never->Entered(), 2u);
  for (const auto& session : harness.agents.Sessions())
    EXPECT_EQ(session->CountOf(testsupport::SessionOp::Close), 1u);
}

// The start's report goes under the context of the runtime's own work, which a stop
// does not end: a backend that holds it holds the end of Run only for the grace, and
// the report is abandoned to the backend client's journal.
TEST(RuntimeLoopTest, AReportHeldByTheBackendHoldsTheEndOfRunOnlyForTheGrace) {
  RuntimeHarness<> harness({}, std::chrono::milliseconds(200));
  workercore::Command start = claimable("c1", "start", "s1");
  start.Prompt = "fix the build";
  // A prompt with this origin sends the start's report as ReportWithEvent, which the gate holds.
  start.PromptOrigin = "human_chat_v1";
  harness.backend.QueuePoll({start});
  auto held = std::make_shared<testsupport::Gate>();  // Released only to end a hung test.
  harness.backend.Script(BackendOp::ReportWithEvent, Step::Block(held));
  harness.Start();
  ASSERT_TRUE(held->WaitForEntered(1));
  base::Signal returned;
  base::Error result;
  // Stop runs on its own thread so that the wait below can bound it in real time.
  std::thread stopping([&] {
    result = harness.Stop();
    returned.Fire();
  });
  // A bound against a hung test, far past the grace.
  const bool endedInGrace =
      returned.WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  // Releasing the gate lets a hung Stop return, so the thread can be joined before the failure is
  // reported.
  if (!endedInGrace) held->Release();
  stopping.join();
  EXPECT_TRUE(endedInGrace);
  EXPECT_TRUE(base::Is(result, base::ErrCanceled));
  // The report was tried once and not retried, and its failure is logged with the cancellation.
  EXPECT_EQ(harness.backend.CallsOf(BackendOp::ReportWithEvent).size(), 1u);
  EXPECT_TRUE(harness.logs.Contains(
      "quorbel-worker: startup report with user event failed session=s1 command=c1: context "
      "canceled"));
}

}  // namespace
}  // namespace workerapp
