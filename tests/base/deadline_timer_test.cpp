#include "base/concurrency/deadline_timer.h"

#include <chrono>

#include <gtest/gtest.h>

#include "base/concurrency/context.h"

namespace {

using namespace std::chrono_literals;

// Most deadlines end unused: a request that was answered, a wait that was ended. The
// timer's thread must sleep through them and wake only for one that falls due.
TEST(DeadlineTimerTest, OnlyADeadlineThatFallsDueWakesTheThread) {
  base::internal::DeadlineTimer& timer = base::internal::DeadlineTimer::Instance();
  // The thread is running and asleep with nothing pending once this one has fired.
  auto [started, cancelStarted] = base::WithTimeout(base::Context::Background(), 1ms);
  started.Done().Wait();
  cancelStarted();
  const std::uint64_t before = timer.Wakes();

  for (int request = 0; request < 3; ++request) {
    auto [answered, cancelAnswered] = base::WithTimeout(base::Context::Background(), 1h);
    cancelAnswered();
  }
  auto [ended, cancelEnded] = base::WithTimeout(base::Context::Background(), 1ms);
  ended.Done().Wait();
  cancelEnded();

  EXPECT_EQ(timer.Wakes() - before, 1u);
  EXPECT_EQ(ended.Err(), base::ErrDeadlineExceeded);
}

}  // namespace
