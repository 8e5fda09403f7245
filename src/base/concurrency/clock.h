// Clock: the time source injected wherever behaviour depends on time, so tests can
// drive poll cadences and renewal windows with a manual clock instead of sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "base/concurrency/context.h"

namespace base {

class Clock {
 public:
  using SystemTime = std::chrono::system_clock::time_point;
  using SteadyTime = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual SystemTime Now() const = 0;
  virtual SteadyTime SteadyNow() const = 0;
  // Blocks until SteadyNow() reaches the deadline (null) or ctx ends (ctx.Err()).
  virtual Error SleepUntil(const Context& ctx, SteadyTime deadline) = 0;
  Error SleepFor(const Context& ctx, std::chrono::steady_clock::duration duration) {
    return SleepUntil(ctx, SteadyNow() + duration);
  }
};

// The process's real clock; safe from any thread.
Clock& RealClock();

// A clock that moves only when Advance is called. Sleepers wake when the time they
// wait for is reached or their context ends. Safe from any thread.
class ManualClock final : public Clock {
 public:
  // Starts at 2026-01-01T00:00:00Z on the system side.
  ManualClock();
  explicit ManualClock(SystemTime start);

  SystemTime Now() const override;
  SteadyTime SteadyNow() const override;
  Error SleepUntil(const Context& ctx, SteadyTime deadline) override;

  void Advance(std::chrono::nanoseconds step);
  // How many threads are in SleepUntil now.
  std::size_t Sleepers() const;
  // Blocks (in real time) until at least `count` threads sleep; lets a test advance
  // only once the code under test is waiting.
  void WaitForSleepers(std::size_t count) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::chrono::nanoseconds offset_{0};
  SystemTime systemStart_;
  SteadyTime steadyStart_{};
  std::size_t sleepers_ = 0;
};

}  // namespace base
