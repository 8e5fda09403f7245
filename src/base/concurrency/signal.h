// Signal: a one-shot broadcast, like a closed channel. Once fired it stays fired;
// waiters wake and registered callbacks run exactly once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace base {

class Signal {
 public:
  using CallbackID = std::uint64_t;

  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Fires the signal. Callbacks run on this thread after the lock is released, in
  // registration order. Returns true when this call fired it, false when it had fired.
  bool Fire();
  bool Fired() const;
  // Blocks until the signal fires.
  void Wait() const;
  // Blocks until the signal fires or the deadline passes; true when it fired.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const;

  // Registers fn to run once when the signal fires. When it has fired already, fn runs
  // at once on this thread and the result is 0. Callbacks must be quick and must not
  // block: they run on whichever thread fires the signal.
  CallbackID OnFire(std::function<void()> fn) const;
  // Unregisters a callback. True when it had not run and now never will; false when
  // it has run, is running or was removed before.
  bool RemoveCallback(CallbackID id) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
  mutable CallbackID nextID_ = 1;
  mutable std::map<CallbackID, std::function<void()>> callbacks_;
};

}  // namespace base
