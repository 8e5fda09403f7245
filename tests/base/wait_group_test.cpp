/*
 * Checks the counting wait group: Add raises a shared count, Done lowers it, and Wait blocks until
 * the count reaches zero, either without a limit or until a Context ends. The tests cover a pool
 * of threads, an empty group, a context deadline, repeated rounds with several waiters, and a Done
 * past zero, which is logged and leaves the count at zero.
 */
#include "base/concurrency/wait_group.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/system/log.h"

namespace {

using namespace std::chrono_literals;

TEST(WaitGroupTest, WaitReturnsOnceEveryTaskIsDone) {
  constexpr int kTasks = 8;
  base::WaitGroup group;
  std::atomic<int> finished = 0;
  std::vector<std::thread> tasks;
  for (int i = 0; i < kTasks; ++i) {
    // Add runs on this thread before each task starts, so Wait cannot see zero while a task has
    // not yet begun.
    group.Add(1);
    tasks.emplace_back([&] {
      ++finished;
      group.Done();
    });
  }
  group.Wait();
  EXPECT_EQ(finished, kTasks);
  EXPECT_EQ(group.Count(), 0);
  // The threads are joined after the checks because they may still be returning from Done when
  // Wait wakes.
  for (auto& task : tasks) task.join();
}

TEST(WaitGroupTest, WaitOnAnEmptyGroupReturnsAtOnce) {
  base::WaitGroup group;
  group.Wait();
  // The context form returns an error value that is false on success; with an empty group it
  // succeeds at once.
  EXPECT_FALSE(group.Wait(base::Context::Background()));
}

TEST(WaitGroupTest, WaitWithAContextEndsWithItsFailure) {
  base::WaitGroup group;
  group.Add(1);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20ms);
  // The deadline ends the wait with ErrDeadlineExceeded but leaves the count untouched, so a later
  // Done still completes the group.
  EXPECT_EQ(group.Wait(ctx), base::ErrDeadlineExceeded);
  EXPECT_EQ(group.Count(), 1);
  group.Done();
  EXPECT_FALSE(group.Wait(base::Context::Background()));
  cancel();
}

TEST(WaitGroupTest, ManyWaitersAcrossRounds) {
  base::WaitGroup group;
  // Fifty rounds reuse one group, checking that all three waiters are released each time the count
  // falls from two to zero.
  for (int round = 0; round < 50; ++round) {
    group.Add(2);
    std::vector<std::thread> waiters;
    std::atomic<int> released = 0;
    for (int i = 0; i < 3; ++i) {
      waiters.emplace_back([&] {
        EXPECT_FALSE(group.Wait(base::Context::Background()));
        ++released;
      });
    }
    std::thread first([&] { group.Done(); });
    std::thread second([&] { group.Done(); });
    first.join();
    second.join();
    for (auto& waiter : waiters) waiter.join();
    ASSERT_EQ(released, 3);
  }
}

TEST(WaitGroupTest, AnExtraDoneIsLoggedAndIgnored) {
  std::vector<std::string> lines;
  // The sink captures log lines so the extra Done can be seen; it is cleared before any assertion,
  // so a failed check cannot leave it pointing at this test's vector.
  base::SetLogSinkForTest([&](std::string_view line) { lines.emplace_back(line); });
  base::WaitGroup group;
  group.Add(1);
  group.Done();
  group.Done();
  base::SetLogSinkForTest(nullptr);
  EXPECT_EQ(group.Count(), 0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("WaitGroup count went below zero"), std::string::npos);
  group.Add(1);
  EXPECT_EQ(group.Count(), 1) << "the group still counts after the mistake";
  group.Done();
}

}  // namespace
