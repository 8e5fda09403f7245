// The agent fakes that the runtime tests build on: turns recorded, results fed by the
// test, Send/Stop/Close scripted, the initial-receipt capability mixed in on request.
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/concurrency/chan.h"
#include "base/concurrency/context.h"
#include "support/fake_agent.h"
#include "workercore/errors.h"

namespace testsupport {
namespace {

using testing::ElementsAre;

// A minimal turn in which only the session ID varies between tests.
workercore::Turn turnFor(std::string sessionID) {
  workercore::Turn turn;
  turn.SessionID = std::move(sessionID);
  turn.Tool = "codex";
  turn.Prompt = "hello";
  return turn;
}

// Open hands back the very session the factory records, and the factory keeps each turn it was
// asked to open.
TEST(FakeAgentFactoryTest, OpensSessionsForTheTurnsAsked) {
  FakeAgentFactory factory;
  base::Context ctx = base::Context::Background();
  auto opened = factory.Open(ctx, turnFor("s1"));
  ASSERT_TRUE(opened.has_value());
  std::shared_ptr<FakeSession> session = factory.WaitForSession(1);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(opened->get(), session.get());
  EXPECT_EQ(session->OpenedTurn().SessionID, "s1");
  ASSERT_EQ(factory.Turns().size(), 1u);
  EXPECT_EQ(factory.Turns()[0].Prompt, "hello");
}

TEST(FakeAgentFactoryTest, FailedOpenRecordsTheTurnAndMakesNoSession) {
  FakeAgentFactory factory;
  // The scripted failure joins the sentinel with another error, so base::Is must still find the
  // sentinel in the error that Open returns.
  factory.Script(Step::Fail(base::Join(workercore::ErrAgentSetupRejected, base::New("no codex"))));
  auto opened = factory.Open(base::Context::Background(), turnFor("s1"));
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(base::Is(opened.error(), workercore::ErrAgentSetupRejected));
  // A failed Open still records its turn but creates no session.
  EXPECT_EQ(factory.Turns().size(), 1u);
  EXPECT_TRUE(factory.Sessions().empty());
}

TEST(FakeAgentFactoryTest, InitialReceiptCapabilityOnlyWhenAsked) {
  FakeAgentFactory factory;
  base::Context ctx = base::Context::Background();
  std::shared_ptr<workercore::Session> plain = *factory.Open(ctx, turnFor("s1"));
  // Only sessions opened after this call get the receipt, so the session opened before it stays
  // plain.
  factory.SetInitialReceipt(workercore::NativeReceipt{"claude-request-1"});
  std::shared_ptr<workercore::Session> withReceipt = *factory.Open(ctx, turnFor("s2"));
  // The capability is probed with dynamic_cast, the way a caller discovers an optional interface.
  EXPECT_EQ(dynamic_cast<workercore::initialReceiptSession*>(plain.get()), nullptr);
  auto* receipts = dynamic_cast<workercore::initialReceiptSession*>(withReceipt.get());
  ASSERT_NE(receipts, nullptr);
  EXPECT_EQ(receipts->InitialReceipt().ID, "claude-request-1");
}

TEST(FakeSessionTest, ResultsComeInTheOrderFedAndEndWithTheStream) {
  FakeSession session(turnFor("s"));
  workercore::SessionEvent event;
  event.Type = "tool_call";
  session.FeedEvent(event);
  session.EndTurn("idle", "done");
  session.CloseResults();
  std::shared_ptr<base::Chan<workercore::Result>> results = session.Results();
  EXPECT_EQ(results, session.Results());  // The same queue on every call.
  base::Context ctx = base::Context::Background();
  // Recv gives an empty optional once the queue is closed and drained. The outer dereference
  // assumes the background context never ends the wait.
  std::optional<workercore::Result> first = *results->Recv(ctx);
  std::optional<workercore::Result> second = *results->Recv(ctx);
  std::optional<workercore::Result> end = *results->Recv(ctx);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->Event->Type, "tool_call");
  // A turn-end result carries no event, only a status and an output.
  EXPECT_FALSE(second->Event);
  EXPECT_EQ(second->Status, "idle");
  EXPECT_EQ(second->Output, "done");
  EXPECT_FALSE(end);
}

TEST(FakeSessionTest, SendGivesQueuedThenNumberedReceiptsAndRecordsTheInput) {
  FakeSession session(turnFor("s"));
  session.QueueReceipt({"turn-abc"});
  base::Context ctx = base::Context::Background();
  EXPECT_EQ(session.Send(ctx, "c1", "first")->ID, "turn-abc");
  // Once the queued receipt is used up, the fake numbers receipts by call, so the second Send gets
  // receipt-2.
  EXPECT_EQ(session.Send(ctx, "c2", "second")->ID, "receipt-2");
  std::vector<SessionCall> calls = session.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].CommandID, "c2");
  EXPECT_EQ(calls[1].Prompt, "second");
}

TEST(FakeSessionTest, ScriptedFailuresAndBlocks) {
  FakeSession session(turnFor("s"));
  base::Error stopFailed = base::New("stop failed");
  session.Script(SessionOp::Stop, Step::Fail(stopFailed));
  session.Script(SessionOp::Send, Step::Fail(base::New("pipe closed")));
  base::Context ctx = base::Context::Background();
  // Each scripted step is used once: the first Stop fails with the given error, and the second
  // falls back to success.
  EXPECT_EQ(session.Stop(ctx), stopFailed);
  EXPECT_FALSE(session.Stop(ctx));
  EXPECT_FALSE(session.Send(ctx, "c", "p").has_value());

  auto gate = std::make_shared<Gate>();
  // A block holds Stop inside the fake until its gate is released or its context ends.
  session.Script(SessionOp::Stop, Step::Block(gate));
  // The hour-long timeout can't fire during the test, so only cancel() ends the wait, and Stop
  // must then report base::ErrCanceled.
  auto [stopCtx, cancel] = base::WithTimeout(ctx, std::chrono::hours(1));
  base::Error err = base::New("not run");
  // The init-capture copies the context into the thread.
  std::thread stopper([&, stopCtx = stopCtx] { err = session.Stop(stopCtx); });
  ASSERT_TRUE(gate->WaitForEntered(1));
  cancel();
  stopper.join();
  EXPECT_TRUE(base::Is(err, base::ErrCanceled));
}

TEST(FakeSessionTest, CloseEndsTheResultStreamUnlessItFails) {
  FakeSession session(turnFor("s"));
  session.Script(SessionOp::Close, Step::Fail(base::New("close failed")));
  // A failed Close leaves the result stream open. The next Close, which is unscripted, succeeds
  // and closes the stream, and both attempts are counted.
  EXPECT_TRUE(session.Close());
  EXPECT_FALSE(session.Results()->Closed());
  EXPECT_FALSE(session.Close());
  EXPECT_TRUE(session.Results()->Closed());
  EXPECT_EQ(session.CountOf(SessionOp::Close), 2u);
}

TEST(FakeSessionConcurrencyTest, ReaderSeesResultsFedFromAnotherThread) {
  FakeAgentFactory factory;
  // Open runs on its own thread, and WaitForSession holds the test until that session exists.
  std::thread opener([&] {
    auto session = *factory.Open(base::Context::Background(), turnFor("s"));
    (void)session;
  });
  std::shared_ptr<FakeSession> session = factory.WaitForSession(1);
  opener.join();
  ASSERT_NE(session, nullptr);
  std::thread feeder([&] {
    // A hundred turn ends are fed, then a close, and the reader must see all hundred before the
    // stream ends, with none lost across threads.
    for (int i = 0; i < 100; ++i) session->EndTurn("idle");
    session->CloseResults();
  });
  int received = 0;
  base::Context ctx = base::Context::Background();
  while (true) {
    std::optional<workercore::Result> result = *session->Results()->Recv(ctx);
    if (!result) break;
    ++received;
  }
  feeder.join();
  EXPECT_EQ(received, 100);
  std::thread stopper([&] { (void)session->Stop(ctx); });
  // WaitForCalls lets the test see the Stop recorded while the stopper thread may still be
  // running.
  EXPECT_TRUE(session->WaitForCalls(SessionOp::Stop, 1));
  stopper.join();
  EXPECT_THAT(session->Calls().size(), 1u);
}

}  // namespace
}  // namespace testsupport
