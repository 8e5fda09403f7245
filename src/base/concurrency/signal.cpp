#include "base/concurrency/signal.h"

#include <utility>

namespace base {

bool Signal::Fire() {
  std::map<CallbackID, std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    if (fired_) return false;
    fired_ = true;
    callbacks.swap(callbacks_);
    // Notified under the lock: a waiter that wakes and destroys the Signal at once
    // must not race with this call still touching the condition variable.
    cv_.notify_all();
  }
  for (auto& [id, callback] : callbacks) callback();
  return true;
}

bool Signal::Fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

void Signal::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return fired_; });
}

bool Signal::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [&] { return fired_; });
}

Signal::CallbackID Signal::OnFire(std::function<void()> fn) const {
  {
    std::lock_guard lock(mu_);
    if (!fired_) {
      CallbackID id = nextID_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

bool Signal::RemoveCallback(CallbackID id) const {
  std::lock_guard lock(mu_);
  return callbacks_.erase(id) > 0;
}

}  // namespace base
