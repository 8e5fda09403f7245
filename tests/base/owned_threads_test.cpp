/*
 * Exercises OwnedThreads, a set of threads. Start returns an empty error on success, Running
 * counts threads whose function has not yet returned, and JoinAll, WaitUntil and the destructor
 * wait for the set. The tests cover a thread blocked on a Signal, joining on destruction, threads
 * started from inside the set, and a start refused under a per-thread task limit.
 */
#include "base/concurrency/owned_threads.h"

#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

#include "base/concurrency/signal.h"
#include "base/system/os_error.h"
#include "support/pids_limit.h"

namespace {

using namespace std::chrono_literals;

TEST(OwnedThreadsTest, RunningCountsOnlyThreadsThatHaveNotReturned) {
  base::OwnedThreads threads;
  base::Signal release;
  ASSERT_FALSE(threads.Start([&] { release.Wait(); }));
  ASSERT_FALSE(threads.Start([] {}));
  // The first thread is still blocked on release, so a deadline of now cannot be met and WaitUntil
  // reports false.
  EXPECT_FALSE(threads.WaitUntil(std::chrono::steady_clock::now()));
  release.Fire();
  EXPECT_TRUE(threads.WaitUntil(std::chrono::steady_clock::now() + 60s));
  EXPECT_EQ(threads.Running(), 0u);
}

TEST(OwnedThreadsTest, JoinAllWaitsForEveryThread) {
  std::atomic<int> finished = 0;
  base::OwnedThreads threads;
  for (int i = 0; i < 16; ++i) ASSERT_FALSE(threads.Start([&] { ++finished; }));
  threads.JoinAll();
  EXPECT_EQ(finished, 16);
  EXPECT_EQ(threads.Running(), 0u);
}

TEST(OwnedThreadsTest, DestructionJoins) {
  std::atomic<bool> ran = false;
  {
    base::OwnedThreads threads;
    ASSERT_FALSE(threads.Start([&] { ran = true; }));
  }
  EXPECT_TRUE(ran);
}

TEST(OwnedThreadsTest, JoinAllAlsoJoinsThreadsStartedByThreadsOfTheSet) {
  std::atomic<bool> secondRan = false;
  base::OwnedThreads threads;
  // The inner Start can happen after JoinAll has begun, so JoinAll must also pick up threads added
  // to the set while it waits.
  ASSERT_FALSE(threads.Start([&] { EXPECT_FALSE(threads.Start([&] { secondRan = true; })); }));
  threads.JoinAll();
  EXPECT_TRUE(secondRan);
  EXPECT_EQ(threads.Running(), 0u);
}

TEST(OwnedThreadsTest, AStartPastTheTaskLimitFailsAloneAndLeavesTheSetAsItWas) {
  base::OwnedThreads threads;
  base::Signal release;
  {
    auto limit = testsupport::ThreadPidsLimit::Enter(2);  // This thread and one more.
    if (!limit) GTEST_SKIP() << "no pids limit on this machine: " << limit.error().message();
    ASSERT_FALSE(threads.Start([&] { release.Wait(); }));
    std::atomic<bool> ran = false;
    // With the limit at two tasks this start fails with EAGAIN, and its function must never run.
    base::Error err = threads.Start([&] { ran = true; });
    EXPECT_TRUE(base::IsErrno(err, EAGAIN)) << err.message();
    EXPECT_EQ(err.message(), "start thread: resource temporarily unavailable");
    EXPECT_EQ(threads.Running(), 1u);
    release.Fire();
    threads.JoinAll();
    EXPECT_FALSE(ran);
  }
  // Once the limit's scope has ended, the same set accepts new threads again.
  EXPECT_FALSE(threads.Start([] {}));
}

}  // namespace
