// The background threads' wait: it ends at a wall-clock time even when the steady
// clock stood still meanwhile (a laptop that slept), and at once when its context
// ends.
#include "workerhttp/identity/background_wait.h"

#include <thread>

#include <gtest/gtest.h>

#include "base/concurrency/clock.h"

namespace workerhttp {
namespace {

using namespace std::chrono_literals;

// A manual clock whose wall time can also jump on its own, as it does across a
// machine's sleep while the steady clock stands still.
class SleepingMachineClock final : public base::Clock {
 public:
  SystemTime Now() const override {
    std::lock_guard lock(mu_);
    return steady_.Now() + slept_;
  }
  SteadyTime SteadyNow() const override { return steady_.SteadyNow(); }
  base::Error SleepUntil(const base::Context& ctx, SteadyTime deadline) override {
    return steady_.SleepUntil(ctx, deadline);
  }
  void Sleep(std::chrono::nanoseconds duration) {
    std::lock_guard lock(mu_);
    slept_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
  }
  base::ManualClock& steady() { return steady_; }

 private:
  mutable std::mutex mu_;
  std::chrono::system_clock::duration slept_{0};
  base::ManualClock steady_;
};

TEST(WaitUntilTest, AWallClockJumpEndsTheWaitAtTheNextSlice) {
  SleepingMachineClock clock;
  const base::Time until = clock.Now() + 2h;
  bool reached = false;
  std::thread waiter([&] { reached = WaitUntil(base::Context::Background(), clock, until, 60s); });
  clock.steady().WaitForSleepers(1);
  clock.Sleep(2h);
  clock.steady().Advance(60s);
  waiter.join();
  EXPECT_TRUE(reached);
}

TEST(WaitUntilTest, EndsWithItsContextOrAtOnceWhenTheTimeHasCome) {
  base::ManualClock clock;
  EXPECT_TRUE(WaitUntil(base::Context::Background(), clock, clock.Now(), 60s));
  auto [ctx, cancel] = base::Scoped(base::WithCancel(base::Context::Background()));
  bool reached = true;
  std::thread waiter([&] { reached = WaitUntil(ctx, clock, clock.Now() + 1h, 60s); });
  clock.WaitForSleepers(1);
  cancel.Cancel();
  waiter.join();
  EXPECT_FALSE(reached);
}

}  // namespace
}  // namespace workerhttp
