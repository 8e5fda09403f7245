// The grace a shutdown gives the work done on the runtime's behalf (reports, the session
// loops' backend calls, the agents' stops): it starts when the runtime is told to stop
// and, when it runs out, abandons that work, whatever a backend or an agent still holds.
// What is abandoned stays in the backend client's journal, which replays it on the next
// start.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>

#include "base/concurrency/context.h"

namespace workerapp {

// Safe from any thread.
class shutdownGrace {
 public:
  // `abandon` is called once, on the process's timer thread, when the grace runs out; it
  // must be safe to call from there at any time, even after this object is gone.
  // `begun` is called once, by whoever begins the grace.
  shutdownGrace(base::CancelFunc begun, base::CancelFunc abandon, std::chrono::nanoseconds grace);
  shutdownGrace(const shutdownGrace&) = delete;
  shutdownGrace& operator=(const shutdownGrace&) = delete;
  ~shutdownGrace();

  // Starts the grace; later calls change nothing.
  void begin();
  // When the grace runs out: begins it first when it has not begun.
  std::chrono::steady_clock::time_point deadline();

 private:
  const base::CancelFunc begun_;
  const base::CancelFunc abandon_;
  const std::chrono::steady_clock::duration grace_;

  std::mutex mu_;  // Guards the members below.
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  base::Context timer_ = base::Context::Background();
  base::ScopedCancel stopTimer_;
  base::AfterDoneRegistration expiry_;
};

}  // namespace workerapp
