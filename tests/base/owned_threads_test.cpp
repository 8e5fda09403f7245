#include "base/owned_threads.h"

#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

#include "base/signal.h"

namespace {

using namespace std::chrono_literals;

TEST(OwnedThreadsTest, RunningCountsOnlyThreadsThatHaveNotReturned) {
  base::OwnedThreads threads;
  base::Signal release;
  threads.Start([&] { release.Wait(); });
  threads.Start([] {});
  EXPECT_FALSE(threads.WaitUntil(std::chrono::steady_clock::now()));
  release.Fire();
  EXPECT_TRUE(threads.WaitUntil(std::chrono::steady_clock::now() + 60s));
  EXPECT_EQ(threads.Running(), 0u);
}

TEST(OwnedThreadsTest, JoinAllWaitsForEveryThread) {
  std::atomic<int> finished = 0;
  base::OwnedThreads threads;
  for (int i = 0; i < 16; ++i) threads.Start([&] { ++finished; });
  threads.JoinAll();
  EXPECT_EQ(finished, 16);
  EXPECT_EQ(threads.Running(), 0u);
}

TEST(OwnedThreadsTest, DestructionJoins) {
  std::atomic<bool> ran = false;
  {
    base::OwnedThreads threads;
    threads.Start([&] { ran = true; });
  }
  EXPECT_TRUE(ran);
}

TEST(OwnedThreadsTest, JoinAllAlsoJoinsThreadsStartedByThreadsOfTheSet) {
  std::atomic<bool> secondRan = false;
  base::OwnedThreads threads;
  threads.Start([&] { threads.Start([&] { secondRan = true; }); });
  threads.JoinAll();
  EXPECT_TRUE(secondRan);
  EXPECT_EQ(threads.Running(), 0u);
}

}  // namespace
