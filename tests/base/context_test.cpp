/*
 * Tests base::Context and its makers. It checks that a cancel or deadline, with its cause, passes
 * from parent to children but not back, and that deadlines fire no earlier than set while a child
 * keeps the earlier one. It also covers AfterDone and Stop, WithoutCancel, a race between cancel
 * and child creation, heap use when children are dropped uncancelled, and ScopedCancel. Heap use
 * comes from the sanitizer runtime when one is built in, otherwise from glibc's mallinfo2.
 */
#include "base/concurrency/context.h"

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// From the sanitizer runtime, whose headers are not installed here.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

using namespace std::chrono_literals;

// The cause given to the parent's cancel reaches a grandchild two levels down, even one with its
// own hour-long timeout, while Err stays the plain ErrCanceled.
TEST(ContextTest, CancellationCauseReachesChildren) {
  auto [parent, cancelParent] = base::WithCancelCause(base::Context::Background());
  auto [child, cancelChild] = base::WithCancel(parent);
  auto [grandchild, cancelGrandchild] = base::WithTimeout(child, 1h);
  base::Error cause = base::New("drain requested");
  cancelParent(cause);
  EXPECT_TRUE(grandchild.Done().Fired());
  EXPECT_EQ(grandchild.Err(), base::ErrCanceled);
  EXPECT_EQ(grandchild.Cause(), cause);
  EXPECT_EQ(grandchild.Err().message(), "context canceled");
  cancelChild();
  cancelGrandchild();
}

// A child cancelled without a cause reports ErrCanceled as its cause too.
TEST(ContextTest, CancellingAChildLeavesTheParentRunning) {
  auto [parent, cancelParent] = base::WithCancel(base::Context::Background());
  auto [child, cancelChild] = base::WithCancel(parent);
  cancelChild();
  EXPECT_EQ(child.Err(), base::ErrCanceled);
  EXPECT_EQ(child.Cause(), base::ErrCanceled);
  EXPECT_FALSE(parent.Err());
  cancelParent();
}

// The first ending wins: cancelling after the deadline fired leaves ErrDeadlineExceeded in place.
TEST(ContextTest, DeadlineFiresNeverBeforeItsTime) {
  auto start = std::chrono::steady_clock::now();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 50ms);
  ASSERT_TRUE(ctx.Deadline().has_value());
  ctx.Done().Wait();
  EXPECT_GE(std::chrono::steady_clock::now(), start + 50ms);
  EXPECT_EQ(ctx.Err(), base::ErrDeadlineExceeded);
  EXPECT_EQ(ctx.Err().message(), "context deadline exceeded");
  cancel();
  EXPECT_EQ(ctx.Err(), base::ErrDeadlineExceeded) << "a later cancel changes nothing";
}

// A child asking for an hour under a 20 ms parent gets the parent's deadline and ends as exceeded,
// not cancelled. A deadline already past ends the context as it is made.
TEST(ContextTest, ChildKeepsTheEarlierDeadline) {
  auto [parent, cancelParent] = base::WithTimeout(base::Context::Background(), 20ms);
  auto [child, cancelChild] = base::WithTimeout(parent, 1h);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  child.Done().Wait();
  EXPECT_EQ(child.Err(), base::ErrDeadlineExceeded);
  auto [past, cancelPast] =
      base::WithDeadline(base::Context::Background(), std::chrono::steady_clock::now() - 1s);
  EXPECT_EQ(past.Err(), base::ErrDeadlineExceeded);
  cancelParent();
  cancelChild();
  cancelPast();
}

// One thread serves every deadline, asleep until the earliest it knows: a nearer one
// must wake it, or it would fire only when the far one falls due.
TEST(ContextTest, ADeadlineNearerThanEveryOtherWakesTheTimer) {
  auto [far, cancelFar] = base::WithTimeout(base::Context::Background(), 1h);
  // Once this one has fired, the thread goes back to sleep until the far one.
  auto [first, cancelFirst] = base::WithTimeout(base::Context::Background(), 1ms);
  first.Done().Wait();
  auto [near, cancelNear] = base::WithTimeout(base::Context::Background(), 20ms);
  // The 30 s bound keeps the test from hanging if only the hour-long deadline would wake the
  // thread.
  EXPECT_TRUE(near.Done().WaitUntil(std::chrono::steady_clock::now() + 30s));
  EXPECT_EQ(near.Err(), base::ErrDeadlineExceeded);
  EXPECT_FALSE(far.Err());
  cancelFirst();
  cancelNear();
  cancelFar();
}

// Stop returns true only when it kept the callback from running. Two cancels still run the
// remaining callback once, and a callback registered on an ended context runs before AfterDone
// returns.
TEST(ContextTest, AfterDoneRunsOnceAndStopTellsWhetherItRan) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::atomic<int> runs = 0;
  auto stopped = base::AfterDone(ctx, [&] { ++runs; });
  auto fired = base::AfterDone(ctx, [&] { ++runs; });
  EXPECT_TRUE(stopped.Stop());
  cancel();
  cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(fired.Stop());
  auto late = base::AfterDone(ctx, [&] { ++runs; });
  EXPECT_EQ(runs, 2) << "registering on a finished context runs at once";
  EXPECT_FALSE(late.Stop());
}

TEST(ContextTest, WithoutCancelOutlivesItsParent) {
  auto [parent, cancel] = base::WithCancel(base::Context::Background());
  base::Context detached = base::WithoutCancel(parent);
  cancel();
  EXPECT_FALSE(detached.Err());
  EXPECT_FALSE(detached.Deadline().has_value());
}

// Each of 100 rounds races the parent's cancel against a child made on another thread. Whichever
// comes first, the child must end, or Wait would never return.
TEST(ContextTest, ConcurrentCancelAndWait) {
  for (int round = 0; round < 100; ++round) {
    auto [parent, cancel] = base::WithCancel(base::Context::Background());
    std::thread waiter([ctx = parent] {
      auto [child, cancelChild] = base::WithTimeout(ctx, 1h);
      child.Done().Wait();
      cancelChild();
    });
    cancel();
    waiter.join();
  }
}

// Bytes held by the heap now; the sanitizers replace malloc and keep their own count.
std::size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

struct DroppedChildCase {
  const char* name;
  std::function<void(const base::Context& parent)> makeAndDrop;
};

class ContextDroppedChildTest : public testing::TestWithParam<DroppedChildCase> {};

// The bound catches even a one-byte leak per child: 20000 children would add 20000 bytes, past the
// 16384 allowed.
TEST_P(ContextDroppedChildTest, MemoryReturnsWhenChildrenAreDroppedUncancelled) {
  auto [parent, cancelParent] = base::WithCancel(base::Context::Background());
  GetParam().makeAndDrop(parent);  // The first one may set up lasting machinery.
  constexpr int kChildren = 20000;
  std::size_t before = heapInUse();
  for (int i = 0; i < kChildren; ++i) GetParam().makeAndDrop(parent);
  std::size_t after = heapInUse();
  // Each child held by its parent costs a few hundred bytes; a few KiB all told is
  // only noise from the allocator's own bookkeeping.
  EXPECT_LT(after, before + 16 * 1024) << "grew by " << after - before;
  cancelParent();
}

// Each maker's result, cancel function included, is discarded at once, so the child is never
// cancelled. The Grandchild row drops the middle child as well.
const DroppedChildCase kDroppedChildCases[] = {
    {"WithCancel", [](const base::Context& parent) { (void)base::WithCancel(parent); }},
    {"WithCancelCause", [](const base::Context& parent) { (void)base::WithCancelCause(parent); }},
    {"WithTimeout", [](const base::Context& parent) { (void)base::WithTimeout(parent, 1h); }},
    {"Grandchild",
     [](const base::Context& parent) { (void)base::WithCancel(base::WithCancel(parent).first); }},
};
INSTANTIATE_TEST_SUITE_P(Table, ContextDroppedChildTest, testing::ValuesIn(kDroppedChildCases),
                         [](const auto& row) { return std::string(row.param.name); });

// Destroying the owner at the closing brace cancels the context.
TEST(ScopedCancelTest, CancelsWhenItGoesOutOfScope) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  {
    base::ScopedCancel owner(cancel);
    EXPECT_FALSE(ctx.Err());
  }
  EXPECT_EQ(ctx.Err(), base::ErrCanceled);
}

// After the move, the emptied owner is destroyed at the brace without cancelling. Cancel on the
// new owner passes its cause through to the context.
TEST(ScopedCancelTest, KeepsTheCauseAndMovesOwnership) {
  auto [ctx, cancel] = base::WithCancelCause(base::Context::Background());
  base::Error cause = base::New("drain requested");
  base::ScopedCancel moved;
  {
    base::ScopedCancel owner(cancel);
    moved = std::move(owner);
  }
  EXPECT_FALSE(ctx.Err()) << "the moved-from owner cancels nothing";
  moved.Cancel(cause);
  EXPECT_EQ(ctx.Cause(), cause);
}

}  // namespace
