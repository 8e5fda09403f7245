#include "base/concurrency/clock.h"

#include <memory>

namespace base {
namespace {

class SystemClock final : public Clock {
 public:
  SystemTime Now() const override { return std::chrono::system_clock::now(); }
  SteadyTime SteadyNow() const override { return std::chrono::steady_clock::now(); }
  Error SleepUntil(const Context& ctx, SteadyTime deadline) override {
    if (ctx.Done().WaitUntil(deadline)) return ctx.Err();
    return nullptr;
  }
};

// 2026-01-01T00:00:00Z.
constexpr std::chrono::seconds kManualEpoch{1767225600};

}  // namespace

Clock& RealClock() {
  static SystemClock clock;
  return clock;
}

ManualClock::ManualClock() : ManualClock(SystemTime(kManualEpoch)) {}

ManualClock::ManualClock(SystemTime start) : systemStart_(start) {}

Clock::SystemTime ManualClock::Now() const {
  std::lock_guard lock(mu_);
  return systemStart_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(offset_);
}

Clock::SteadyTime ManualClock::SteadyNow() const {
  std::lock_guard lock(mu_);
  return steadyStart_ + offset_;
}

Error ManualClock::SleepUntil(const Context& ctx, SteadyTime deadline) {
  // A Fire already under way on another thread may still run the callback after
  // Stop() has failed to remove it; `woken` lets us wait for it before returning,
  // so it never touches a clock that our caller has since destroyed.
  auto woken = std::make_shared<Signal>();
  auto registration = AfterDone(ctx, [this, woken] {
    {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    }
    woken->Fire();
  });
  std::unique_lock lock(mu_);
  ++sleepers_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return steadyStart_ + offset_ >= deadline || ctx.Done().Fired(); });
  --sleepers_;
  bool reached = steadyStart_ + offset_ >= deadline;
  lock.unlock();
  if (!registration.Stop()) woken->Wait();
  if (reached) return nullptr;
  return ctx.Err();
}

void ManualClock::Advance(std::chrono::nanoseconds step) {
  std::lock_guard lock(mu_);
  offset_ += step;
  cv_.notify_all();
}

std::size_t ManualClock::Sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_;
}

void ManualClock::WaitForSleepers(std::size_t count) const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return sleepers_ >= count; });
}

}  // namespace base
