/*
 * Carries out the scripted steps: StepQueue hands each call its Step under a lock, Step::Run acts
 * on the step's kind, and Block and Outlast wait at a shared Gate. The Gate counts arrivals under
 * its mutex, wakes WaitForEntered, then selects between its released signal and the call's
 * context.
 */
#include "support/fake_script.h"

#include <utility>

#include "base/concurrency/select.h"

namespace testsupport {

void Gate::Release() { released_.Fire(); }

std::size_t Gate::Entered() const {
  std::lock_guard lock(mu_);
  return entered_;
}

bool Gate::WaitForEntered(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return entered_cv_.wait_for(lock, timeout, [&] { return entered_ >= count; });
}

base::Error Gate::Pass(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    ++entered_;
  }
  // Notified after the lock is dropped; each waiter rechecks entered_ under the mutex, so no count
  // is missed.
  entered_cv_.notify_all();
  base::SignalCase released(released_);
  base::DoneCase done(ctx);
  base::Result<std::size_t> fired = base::Select(released, done);
  if (!fired) return fired.error();
  // Index 1 is the context's case; if the gate fired as well, the release wins and the call
  // passes.
  if (*fired == 1 && !released_.Fired()) return ctx.Err();
  return nullptr;
}

base::Error Step::Run(const base::Context& ctx) const {
  switch (kind) {
    case Kind::Succeed:
      return nullptr;
    case Kind::Fail:
      return err;
    case Kind::Block:
      if (base::Error cancelled = gate->Pass(ctx)) return cancelled;
      return err;
    case Kind::Outlast: {
      (void)gate->Pass(base::Context::Background());
      ctx.Done().Wait();
      return err;
    }
  }
  return nullptr;
}

void StepQueue::Push(Step step) {
  std::lock_guard lock(mu_);
  queued_.push_back(std::move(step));
}

void StepQueue::SetAlways(Step step) {
  std::lock_guard lock(mu_);
  always_ = std::move(step);
}

void StepQueue::Clear() {
  std::lock_guard lock(mu_);
  queued_.clear();
  always_ = Step::Succeed();
}

Step StepQueue::Next() {
  std::lock_guard lock(mu_);
  // Returned as a copy, so the standing step serves every later call until Clear or SetAlways.
  if (queued_.empty()) return always_;
  Step step = std::move(queued_.front());
  queued_.pop_front();
  return step;
}

}  // namespace testsupport
