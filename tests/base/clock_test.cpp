#include "base/concurrency/clock.h"

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// A cancellation fired on another thread runs the sleeper's wake-up callback after
// the callbacks registered before it. If the sleeper meanwhile wakes because its
// time came, it must not return (and let its owner destroy the clock) while that
// callback is still due to touch the clock.
TEST(ManualClockTest, SleeperOutlivesItsCancellationCallback) {
  auto clock = std::make_unique<base::ManualClock>();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());

  std::promise<void> blockerRunning;
  std::promise<void> sleeperReturned;
  std::shared_future<void> returned = sleeperReturned.get_future().share();
  std::atomic<bool> blockerDone{false};
  auto blocker = base::AfterDone(ctx, [&blockerRunning, &blockerDone, returned] {
    blockerRunning.set_value();
    // Holds the later callbacks back until the sleeper has returned, or for a short
    // bound when the sleeper rightly waits for them.
    returned.wait_for(300ms);
    blockerDone = true;
  });

  base::Error slept = base::New("not run");
  bool blockerDoneAtReturn = false;
  auto deadline = clock->SteadyNow() + 1s;
  std::thread sleeper([&, deadline] {
    slept = clock->SleepUntil(ctx, deadline);
    blockerDoneAtReturn = blockerDone;
    sleeperReturned.set_value();
  });
  clock->WaitForSleepers(1);

  std::thread canceller([cancel = cancel] { cancel(); });
  blockerRunning.get_future().wait();
  clock->Advance(1s);
  sleeper.join();
  canceller.join();
  clock.reset();
  EXPECT_FALSE(slept) << slept.message();
  EXPECT_TRUE(blockerDoneAtReturn) << "SleepUntil returned while its wake-up callback was pending";
}

}  // namespace
