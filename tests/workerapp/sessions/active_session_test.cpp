// The control queue of a live session: its answers, waiting for room for a while,
// stops beside it, closing.
#include "workerapp/sessions/active_session.h"

#include <thread>

#include <gtest/gtest.h>

#include "support/fake_agent.h"

namespace workerapp {
namespace {

std::shared_ptr<activeSession> newRecord(std::shared_ptr<testsupport::FakeSession> session) {
  return std::make_shared<activeSession>(std::move(session), "codex", "worker-1", 1, true);
}

sessionControl inputItem(std::string id) {
  claimedBatch batch;
  workercore::Command command;
  command.ID = std::move(id);
  command.Type = "input";
  batch.commands = {command};
  batch.executions.resize(1);
  return {.batch = batch};
}

// Longer than any test runs: only what the test does ends the wait.
constexpr std::chrono::hours kLongWait(1);

class ActiveSessionTest : public testing::Test {
 protected:
  std::shared_ptr<testsupport::FakeSession> session_ =
      std::make_shared<testsupport::FakeSession>(workercore::Turn{});
  std::shared_ptr<activeSession> record_ = newRecord(session_);
};

TEST_F(ActiveSessionTest, Answers) {
  base::Context ctx = base::Context::Background();
  EXPECT_EQ(record_->enqueueControl(ctx, inputItem("c1"), kLongWait), enqueueAnswer::Queued);
  EXPECT_EQ(record_->enqueueControl(ctx, inputItem("c2"), kLongWait, [] { return false; }),
            enqueueAnswer::AuthLost);
  closedControl queued = record_->closeControl(/*authenticationLost=*/false);
  ASSERT_EQ(queued.batches.size(), 1u);
  EXPECT_EQ(queued.batches[0].commands[0].ID, "c1");
  EXPECT_FALSE(queued.authenticationLost);
  EXPECT_EQ(record_->enqueueControl(ctx, inputItem("c3"), kLongWait), enqueueAnswer::Closed);
  EXPECT_TRUE(record_->controlClosed.Fired());
  EXPECT_FALSE(record_->authLock.Fired());
}

TEST_F(ActiveSessionTest, AuthenticationLossWinsOverClosed) {
  ASSERT_EQ(record_->queueStop(workercore::Command{}), enqueueAnswer::Queued);
  closedControl closed = record_->closeControl(/*authenticationLost=*/true);
  EXPECT_TRUE(closed.batches.empty());
  EXPECT_EQ(closed.stops.size(), 1u);  // Owed its answer.
  EXPECT_TRUE(closed.authenticationLost);
  // A later close without the loss still tells that it was lost.
  EXPECT_TRUE(record_->closeControl(/*authenticationLost=*/false).authenticationLost);
  EXPECT_TRUE(record_->accountAuthLost());
  EXPECT_TRUE(record_->authLock.Fired());
  EXPECT_EQ(record_->enqueueControl(base::Context::Background(), inputItem("x"), kLongWait),
            enqueueAnswer::AuthLost);
}

TEST_F(ActiveSessionTest, FullQueueWaitsForRoom) {
  base::Context ctx = base::Context::Background();
  for (std::size_t i = 0; i < activeSession::kControlCapacity; ++i)
    ASSERT_EQ(record_->enqueueControl(ctx, inputItem("fill"), kLongWait), enqueueAnswer::Queued);
  enqueueAnswer answer = enqueueAnswer::Context;
  std::thread waiter([&] { answer = record_->enqueueControl(ctx, inputItem("late"), kLongWait); });
  ASSERT_TRUE(record_->takeControl());
  waiter.join();
  EXPECT_EQ(answer, enqueueAnswer::Queued);
  EXPECT_EQ(record_->control->Len(), activeSession::kControlCapacity);
}

TEST_F(ActiveSessionTest, FullQueueAnswersClosedWhenTheSessionCloses) {
  base::Context ctx = base::Context::Background();
  for (std::size_t i = 0; i < activeSession::kControlCapacity; ++i)
    ASSERT_EQ(record_->enqueueControl(ctx, inputItem("fill"), kLongWait), enqueueAnswer::Queued);
  enqueueAnswer answer = enqueueAnswer::Queued;
  std::thread waiter([&] { answer = record_->enqueueControl(ctx, inputItem("late"), kLongWait); });
  record_->senderWaited.Wait();
  closedControl queued = record_->closeControl(/*authenticationLost=*/false);
  waiter.join();
  EXPECT_EQ(answer, enqueueAnswer::Closed);
  EXPECT_EQ(queued.batches.size(), activeSession::kControlCapacity);
}

TEST_F(ActiveSessionTest, FullQueueGivesUpWhenTheContextEnds) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  for (std::size_t i = 0; i < activeSession::kControlCapacity; ++i)
    ASSERT_EQ(record_->enqueueControl(ctx, inputItem("fill"), kLongWait), enqueueAnswer::Queued);
  std::thread canceller([cancel = cancel] { cancel(); });
  EXPECT_EQ(record_->enqueueControl(ctx, inputItem("late"), kLongWait), enqueueAnswer::Context);
  canceller.join();
}

// A queue that stays full is waited on for the bound given (even a bound that has run
// out before the first look gets one wait), and then, until the loop takes an item, not
// at all; a stop never waits for room. An ended context tells a wait from none: a caller
// that waits would answer Context.
TEST_F(ActiveSessionTest, FullQueueWaitsOnlyForItsBoundAndNeverHoldsAStop) {
  for (std::size_t i = 0; i < activeSession::kControlCapacity; ++i)
    ASSERT_EQ(record_->enqueueControl(base::Context::Background(), inputItem("fill"), kLongWait),
              enqueueAnswer::Queued);
  EXPECT_EQ(record_->enqueueControl(base::Context::Background(), inputItem("late"),
                                    std::chrono::milliseconds(0)),
            enqueueAnswer::Full);
  EXPECT_TRUE(record_->senderWaited.Fired());
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_EQ(record_->enqueueControl(ended, inputItem("later"), kLongWait), enqueueAnswer::Full);
  workercore::Command stop;
  stop.ID = "x1";
  EXPECT_EQ(record_->queueStop(stop), enqueueAnswer::Queued);
  // The loop takes an item: the next caller that finds the queue full waits again.
  ASSERT_TRUE(record_->takeControl());
  EXPECT_EQ(record_->enqueueControl(ended, inputItem("refill"), kLongWait), enqueueAnswer::Queued);
  EXPECT_EQ(record_->enqueueControl(ended, inputItem("again"), kLongWait), enqueueAnswer::Context);
  std::optional<workercore::Command> taken = record_->takeStop();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->ID, "x1");
  EXPECT_FALSE(record_->takeStop());
}

// Stops not yet taken when the queue closes are handed back in order, and a stop that
// comes after the close is refused.
TEST_F(ActiveSessionTest, CloseHandsBackTheStopsNotTaken) {
  for (const char* id : {"x1", "x2"}) {
    workercore::Command stop;
    stop.ID = id;
    ASSERT_EQ(record_->queueStop(stop), enqueueAnswer::Queued);
  }
  ASSERT_EQ(record_->enqueueControl(base::Context::Background(), inputItem("c1"), kLongWait),
            enqueueAnswer::Queued);
  closedControl closed = record_->closeControl(/*authenticationLost=*/false);
  ASSERT_EQ(closed.stops.size(), 2u);
  EXPECT_EQ(closed.stops[0].ID, "x1");
  EXPECT_EQ(closed.stops[1].ID, "x2");
  EXPECT_EQ(closed.batches.size(), 1u);
  EXPECT_EQ(record_->queueStop(workercore::Command{}), enqueueAnswer::Closed);
}

TEST_F(ActiveSessionTest, StopForAccountAuthStopsAndClosesOnce) {
  session_->Script(testsupport::SessionOp::Stop, testsupport::Step::Fail(base::New("stuck")));
  std::vector<std::thread> threads;
  std::vector<std::string> failures(4);
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      failures[i] = record_->stopForAccountAuth(base::Context::Background()).message();
    });
  for (auto& thread : threads) thread.join();
  for (const std::string& failure : failures) EXPECT_EQ(failure, "stuck");
  EXPECT_EQ(session_->CountOf(testsupport::SessionOp::Stop), 1u);
  EXPECT_EQ(session_->CountOf(testsupport::SessionOp::Close), 1u);
  EXPECT_FALSE(record_->closeSession());  // Already closed: nothing more happens.
  EXPECT_EQ(session_->CountOf(testsupport::SessionOp::Close), 1u);
}

TEST_F(ActiveSessionTest, AFailedStopLeavesTheNextFreeAndASucceededOneEndsThem) {
  session_->Script(testsupport::SessionOp::Stop, testsupport::Step::Fail(base::New("stuck")));
  const base::Context ctx = base::Context::Background();
  EXPECT_EQ(record_->stopAgent(ctx).message(), "stuck");
  EXPECT_FALSE(record_->stopAgent(ctx));
  EXPECT_FALSE(record_->stopAgent(ctx));
  // The once-only stop finds the agent stopped and only closes it.
  EXPECT_FALSE(record_->stopForAccountAuth(ctx));
  EXPECT_EQ(session_->CountOf(testsupport::SessionOp::Stop), 2u);
  EXPECT_EQ(session_->CountOf(testsupport::SessionOp::Close), 1u);
}

TEST_F(ActiveSessionTest, ConcurrentStopsStopTheAgentOnce) {
  auto gate = std::make_shared<testsupport::Gate>();
  session_->Script(testsupport::SessionOp::Stop, testsupport::Step::Block(gate));
  const base::Context ctx = base::Context::Background();
  base::Error first;
  std::thread stopping([&] { first = record_->stopAgent(ctx); });
  ASSERT_TRUE(gate->WaitForEntered(1));
  base::Error second;
  std::thread waiting([&] { second = record_->stopForAccountAuth(ctx); });
  gate->Release();
  stopping.join();
  waiting.join();
  EXPECT_FALSE(first);
  EXPECT_FALSE(second);
  EXPECT_EQ(session_->CountOf(testsupport::SessionOp::Stop), 1u);
}

TEST_F(ActiveSessionTest, MarkedStoppedSessionIsNeitherStoppedNorClosedByTheOnceOnlyStop) {
  record_->markStopped();
  EXPECT_FALSE(record_->stopForAccountAuth(base::Context::Background()));
  EXPECT_EQ(session_->CountOf(testsupport::SessionOp::Stop), 0u);
  EXPECT_EQ(session_->CountOf(testsupport::SessionOp::Close), 0u);
}

}  // namespace
}  // namespace workerapp
