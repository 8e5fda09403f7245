// OnceError: an action run at most once whose result is kept, like Go's
// sync.OnceValue for a function returning only an error.
#pragma once

#include <functional>
#include <mutex>
#include <thread>

#include "base/concurrency/context.h"
#include "base/concurrency/signal.h"
#include "base/error.h"

namespace base {

// Do called again from inside its own action (which would wait for itself forever).
extern const Error ErrOnceRecursive;

// All members are safe from any thread.
class OnceError {
 public:
  OnceError() = default;
  OnceError(const OnceError&) = delete;
  OnceError& operator=(const OnceError&) = delete;

  // The first call runs fn on its own thread; every call returns that run's
  // result, and calls that arrive while it runs wait for it. Later calls' fn is
  // never run. ErrOnceRecursive when fn calls Do on the same object.
  Error Do(const std::function<Error()>& fn);
  // As Do, but a caller that waits for another caller's run gives up when ctx
  // ends (ctx.Err()); the run itself goes on. The running caller never gives up:
  // fn takes its own context if it should stop.
  Error Do(const Context& ctx, const std::function<Error()>& fn);
  // True once the action has finished.
  bool Done() const { return finished_.Fired(); }

 private:
  mutable std::mutex mu_;
  bool started_ = false;
  std::thread::id runner_;
  Error err_;  // Written before finished_ fires; read only after.
  Signal finished_;
};

}  // namespace base
