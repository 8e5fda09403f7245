/*
 * Keeps the task count under a mutex, with one shared Signal per round from nonzero back to zero,
 * which Add fires when the count returns to zero. Waiters first copy the current round's signal
 * through round(), so they keep waiting on that round even if a later Add starts a new one.
 */
#include "base/concurrency/wait_group.h"

#include "base/concurrency/select.h"
#include "base/system/log.h"

namespace base {

void WaitGroup::Add(int delta) {
  std::shared_ptr<Signal> finished;
  bool underflow = false;
  {
    std::lock_guard lock(mu_);
    // A new signal is made only when the count leaves zero; Add(2) then Add(1) share one round.
    if (count_ == 0 && delta > 0) zero_ = std::make_shared<Signal>();
    count_ += delta;
    if (count_ < 0) {
      underflow = true;
      count_ = 0;
    }
    if (count_ == 0) finished = std::move(zero_);
  }
  // Fired after the lock is released, so Fire's callbacks run without mu_ held.
  if (finished) finished->Fire();
  if (underflow) Logf("quorbel-worker: WaitGroup count went below zero; kept at zero");
}

int WaitGroup::Count() const {
  std::lock_guard lock(mu_);
  return count_;
}

std::shared_ptr<Signal> WaitGroup::round() const {
  std::lock_guard lock(mu_);
  return zero_;
}

void WaitGroup::Wait() const {
  if (auto signal = round()) signal->Wait();
}

Error WaitGroup::Wait(const Context& ctx) const {
  auto signal = round();
  if (!signal) return nullptr;
  if (signal->Fired()) return nullptr;
  SignalCase finished(*signal);
  DoneCase done(ctx);
  std::size_t index = TRY(Select(finished, done));
  // Index 1 is the DoneCase, the second argument passed to Select.
  if (index == 1) return ctx.Err();
  return nullptr;
}

}  // namespace base
