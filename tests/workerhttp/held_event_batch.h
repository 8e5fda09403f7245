// A fake backend that holds every batch of session events on the wire until it has
// received a request to another path: whether a call the test makes meanwhile goes
// out while another thread's events are still being sent, or waits for them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "support/fake_backend/fake_backend_server.h"

namespace workerhttp::testing_support {

class HeldEventBatch {
 public:
  // Each batch is held until a request to `awaited` came (empty: until Pass), or the
  // bound passed (when the call under test waits for the batch).
  HeldEventBatch(fakebackend::FakeBackendServer& server, std::string awaited = "")
      : server_(server), awaited_(std::move(awaited)) {
    server_.SetRequestObserver([this](const fakebackend::RecordedRequest& request) {
      std::unique_lock lock(mu_);
      came_ = came_ || (!awaited_.empty() && request.Path == awaited_);
      const bool batch = request.Path.ends_with("/events");
      onWire_ = onWire_ || batch;
      changed_.notify_all();
      if (batch) cameFirst_ = changed_.wait_for(lock, kBound, [this] { return came_; });
    });
  }
  HeldEventBatch(const HeldEventBatch&) = delete;
  HeldEventBatch& operator=(const HeldEventBatch&) = delete;
  ~HeldEventBatch() { server_.SetRequestObserver(nullptr); }

  // Until a batch is on the wire; false when none came within the bound.
  bool WaitForBatch() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kBound, [this] { return onWire_; });
  }
  // Lets the held batch and every later one go on, as the awaited request would.
  void Pass() {
    std::lock_guard lock(mu_);
    came_ = true;
    changed_.notify_all();
  }
  // Whether the awaited request came while the last batch was held.
  bool AwaitedCameFirst() {
    std::lock_guard lock(mu_);
    return cameFirst_;
  }

 private:
  static constexpr std::chrono::seconds kBound{30};
  fakebackend::FakeBackendServer& server_;
  const std::string awaited_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool came_ = false;
  bool onWire_ = false;
  bool cameFirst_ = false;
};

}  // namespace workerhttp::testing_support
