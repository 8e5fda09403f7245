// The update admission gate: admissions, closing for a transition, and what a release
// does and does not do.
#include "workerapp/update/update_admission_gate.h"

#include <thread>

#include <gtest/gtest.h>

#include "workerapp/errors.h"

namespace workerapp {
namespace {

TEST(UpdateAdmissionGateTest, ClosingCancelsHeldAdmissionsAndRefusesNewOnes) {
  updateAdmissionGate gate;
  auto held = gate.admit(base::Context::Background());
  ASSERT_TRUE(held);
  EXPECT_FALSE(held->context().Err());
  auto idle = gate.close("t1");
  ASSERT_TRUE(idle);
  EXPECT_TRUE(held->context().Done().Fired());
  EXPECT_FALSE((*idle)->Fired());
  auto refused = gate.admit(base::Context::Background());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrUpdateAdmissionClosed));
  EXPECT_EQ(refused.error().message(), "worker update admission is closed");
  // Releasing the only held admission is what fires the idle signal; the gate stays closed for
  // "t1" afterwards.
  held->release();
  EXPECT_TRUE((*idle)->Fired());
  EXPECT_TRUE(gate.isClosed());
  EXPECT_EQ(gate.state(), std::make_pair(true, std::string("t1")));
}

// takeCancel moves the cancel out of the admission, so neither release nor a later close ends the
// context it handed out; only the taken cancel does.
TEST(UpdateAdmissionGateTest, ReleaseNeverCancelsTheContextItHandedOut) {
  updateAdmissionGate gate;
  auto held = gate.admit(base::Context::Background());
  ASSERT_TRUE(held);
  base::Context kept = held->context();
  base::ScopedCancel cancel = held->takeCancel();
  held->release();
  ASSERT_TRUE(gate.close("t1"));
  // An agent session opened under the admission keeps its context after a close.
  EXPECT_FALSE(kept.Err());
  cancel.Cancel();
  EXPECT_TRUE(kept.Err());
}

TEST(UpdateAdmissionGateTest, AContextKeptPastTheCloseStillCountsAsAdmitted) {
  updateAdmissionGate gate;
  auto held = gate.admit(base::Context::Background());
  ASSERT_TRUE(held);
  base::ScopedCancel owner = held->takeCancel();
  // keepContextPastClose is called inside whileOpen, so the mark is set while the gate is still
  // open.
  ASSERT_TRUE(gate.whileOpen([&] {
    held->keepContextPastClose();
    return true;
  }));
  // The marked admission still counts toward the idle signal, so close returns one that has not
  // fired, yet its context is left running.
  auto idle = gate.close("t1");
  ASSERT_TRUE(idle);
  // A registered agent session lives on under it, for its loop to stop.
  EXPECT_FALSE(held->context().Err());
  EXPECT_FALSE((*idle)->Fired());
  held->release();
  EXPECT_TRUE((*idle)->Fired());
  // Releasing fires the idle signal without ending the kept context; it ends only through the
  // cancel taken earlier.
  EXPECT_FALSE(held->context().Err());
  owner.Cancel();
  EXPECT_TRUE(held->context().Err());
}

TEST(UpdateAdmissionGateTest, DroppingAnAdmissionEndsItsContextUnlessItWasTaken) {
  updateAdmissionGate gate;
  // Both contexts start as Background only so they can be reassigned from inside the block where
  // the admissions live.
  base::Context dropped = base::Context::Background();
  base::Context taken = base::Context::Background();
  base::ScopedCancel owner;
  {
    auto first = gate.admit(base::Context::Background());
    auto second = gate.admit(base::Context::Background());
    ASSERT_TRUE(first && second);
    dropped = first->context();
    taken = second->context();
    owner = second->takeCancel();
  }
  // Leaving the block destroyed both admissions: the one whose cancel stayed inside had its
  // context ended, while the one whose cancel was taken lives until owner cancels it.
  EXPECT_TRUE(dropped.Err());
  EXPECT_FALSE(taken.Err());
  owner.Cancel();
  EXPECT_TRUE(taken.Err());
}

TEST(UpdateAdmissionGateTest, ReleaseAndEndEndsTheContext) {
  updateAdmissionGate gate;
  auto held = gate.admit(base::Context::Background());
  ASSERT_TRUE(held);
  base::Context used = held->context();
  // releaseAndEnd both gives back the admission and ends its context, so the close that follows
  // finds nothing held and returns an already fired idle signal.
  held->releaseAndEnd();
  EXPECT_TRUE(used.Err());
  auto idle = gate.close("t1");
  ASSERT_TRUE(idle);
  EXPECT_TRUE((*idle)->Fired());
}

TEST(UpdateAdmissionGateTest, TheCallersContextStillBoundsTheAdmission) {
  updateAdmissionGate gate;
  auto [parent, cancel] = base::WithCancel(base::Context::Background());
  auto held = gate.admit(parent);
  ASSERT_TRUE(held);
  cancel();
  // The admitted context derives from the caller's, so cancelling the parent ends it even though
  // the gate stays open.
  EXPECT_TRUE(held->context().Err());
}

TEST(UpdateAdmissionGateTest, CloseTable) {
  updateAdmissionGate gate;
  // An empty transition ID is refused without closing the gate.
  auto empty = gate.close("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "update interruption requires a transition ID");
  EXPECT_FALSE(gate.isClosed());
  ASSERT_TRUE(gate.close("t1"));
  EXPECT_TRUE(gate.close("t1"));  // Repeating the same transition is allowed.
  // Once closed for "t1", a different ID is refused while the same ID succeeds again.
  auto other = gate.close("t2");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "worker is already interrupted for a different transition");
}

TEST(UpdateAdmissionGateTest, WhileOpenRunsOnlyBeforeTheClose) {
  updateAdmissionGate gate;
  EXPECT_TRUE(gate.whileOpen([] { return true; }));
  ASSERT_TRUE(gate.close("t"));
  bool ran = false;
  // After close, whileOpen reports false and never calls the callback, so ran stays false.
  EXPECT_FALSE(gate.whileOpen([&] { return ran = true; }));
  EXPECT_FALSE(ran);
}

TEST(UpdateAdmissionGateTest, ConcurrentAdmissionsAndCloseSettle) {
  updateAdmissionGate gate;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Each thread admits up to 200 times; every admission is destroyed at the end of its
    // iteration, which releases it, and the thread stops at its first refusal once the gate
    // closes.
    threads.emplace_back([&gate] {
      for (int j = 0; j < 200; ++j) {
        auto held = gate.admit(base::Context::Background());
        if (!held) return;
      }
    });
  }
  auto idle = gate.close("t");
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(idle);
  (*idle)->Wait();  // Every admission was released.
}

}  // namespace
}  // namespace workerapp
