#include "base/concurrency/deadline_timer.h"

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "base/concurrency/signal.h"

namespace {

using namespace std::chrono_literals;
using base::internal::DeadlineTimer;

// Schedules a deadline due after `delay` and waits until the timer's thread served it.
// Scheduled on the timer itself: a context whose deadline has already passed when it is
// made (1 ms is gone on a loaded machine) ends inline and never reaches the thread.
void waitForDeadline(DeadlineTimer& timer, std::chrono::milliseconds delay) {
  // Shared: the thread may still be inside Fire() when Wait() returns.
  auto ran = std::make_shared<base::Signal>();
  timer.Schedule(std::chrono::steady_clock::now() + delay, [ran] { ran->Fire(); });
  ran->Wait();
}

// Most deadlines end unused: a request that was answered, a wait that was ended. The
// timer's thread must sleep through them and wake only for one that falls due.
TEST(DeadlineTimerTest, OnlyADeadlineThatFallsDueWakesTheThread) {
  DeadlineTimer& timer = DeadlineTimer::Instance();
  // The thread is running and asleep with nothing pending once this one has fired.
  waitForDeadline(timer, 1ms);
  const std::uint64_t before = timer.Wakes();

  for (int request = 0; request < 3; ++request)
    timer.Cancel(timer.Schedule(std::chrono::steady_clock::now() + 1h, [] {}));
  waitForDeadline(timer, 1ms);

  // One wake for the deadline that fell due, or none: the wake that served the first one
  // may not have ended yet when this one was scheduled, and serves it too if it is due by
  // then (it was, once, on a loaded machine). The cancelled ones wake it never.
  EXPECT_LE(timer.Wakes() - before, 1u);
}

}  // namespace
