/*
 * Runs an action once: the first caller records its thread, runs fn outside the lock, stores err_,
 * then fires finished_; later callers wait on finished_ or their context.
 */
#include "base/concurrency/once_error.h"

#include "base/concurrency/select.h"

namespace base {

const Error ErrOnceRecursive = Sentinel("once: action called itself");

Error OnceError::Do(const std::function<Error()>& fn) { return Do(Context::Background(), fn); }

Error OnceError::Do(const Context& ctx, const std::function<Error()>& fn) {
  bool run = false;
  {
    std::lock_guard lock(mu_);
    if (!started_) {
      started_ = true;
      runner_ = std::this_thread::get_id();
      run = true;
    } else if (!finished_.Fired() && runner_ == std::this_thread::get_id()) {
      return ErrOnceRecursive;
    }
  }
  if (run) {
    Error err = fn();
    {
      std::lock_guard lock(mu_);
      err_ = err;
    }
    finished_.Fire();
    return err;
  }
  if (!finished_.Fired()) {
    SignalCase finished(finished_);
    DoneCase done(ctx);
    std::size_t index = TRY(Select(finished, done));
    if (index == 1) return ctx.Err();
  }
  std::lock_guard lock(mu_);
  return err_;
}

}  // namespace base
