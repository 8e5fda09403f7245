/*
 * Tests store::lockContext, which locks a std::mutex unless the given context ends first. A free
 * mutex is taken and held, and an ended context returns its error without locking. A waiting
 * caller returns ErrCanceled or ErrDeadlineExceeded when its context ends, and takes the mutex
 * once another thread releases it. Each test leaves the mutex unlocked before it is destroyed.
 */
#include "store/lock_context.h"

#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace {

TEST(LockContextTest, AFreeMutexIsTaken) {
  std::mutex mu;
  ASSERT_FALSE(store::lockContext(mu, base::Context::Background()));
  bool takenElsewhere = true;
  // Probed from another thread, because try_lock on a mutex the calling thread already holds is
  // undefined.
  std::thread other([&] {
    takenElsewhere = mu.try_lock();
    if (takenElsewhere) mu.unlock();
  });
  other.join();
  EXPECT_FALSE(takenElsewhere) << "lockContext must hold the mutex";
  store::unlockContext(mu);
  // Called without a context, lockContext also takes the free mutex.
  ASSERT_FALSE(store::lockContext(mu));
  store::unlockContext(mu);
}

TEST(LockContextTest, AnEndedContextGivesItsFailureWithoutTakingTheMutex) {
  std::mutex mu;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_EQ(store::lockContext(mu, ctx), base::ErrCanceled);
  ASSERT_TRUE(mu.try_lock()) << "the mutex must still be free";
  mu.unlock();
}

TEST(LockContextTest, AWaiterGivesUpWhenItsContextEnds) {
  std::mutex mu;
  mu.lock();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Error err;
  std::thread waiter([&, ctx = ctx] { err = store::lockContext(mu, ctx); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // Let it poll a few times.
  cancel();
  waiter.join();
  EXPECT_EQ(err, base::ErrCanceled);
  mu.unlock();
}

TEST(LockContextTest, AWaiterTakesTheMutexOnceItIsReleased) {
  std::mutex mu;
  mu.lock();
  // The 60-second timeout only limits the wait if the release never comes.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  base::Error err;
  std::thread waiter([&, ctx = ctx] {
    err = store::lockContext(mu, ctx);
    if (!err) store::unlockContext(mu);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  mu.unlock();
  waiter.join();
  EXPECT_FALSE(err) << err.message();
  cancel();
}

TEST(LockContextTest, ADeadlineEndsTheWait) {
  std::mutex mu;
  mu.lock();
  // Nothing unlocks mu before the 30 ms deadline, so the waiter must give up with
  // ErrDeadlineExceeded.
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(30));
  base::Error err;
  std::thread waiter([&, ctx = ctx] { err = store::lockContext(mu, ctx); });
  waiter.join();
  EXPECT_EQ(err, base::ErrDeadlineExceeded);
  cancel();
  mu.unlock();
}

}  // namespace
