#include "base/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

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

TEST(ContextTest, CancellingAChildLeavesTheParentRunning) {
  auto [parent, cancelParent] = base::WithCancel(base::Context::Background());
  auto [child, cancelChild] = base::WithCancel(parent);
  cancelChild();
  EXPECT_EQ(child.Err(), base::ErrCanceled);
  EXPECT_EQ(child.Cause(), base::ErrCanceled);
  EXPECT_FALSE(parent.Err());
  cancelParent();
}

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

}  // namespace
