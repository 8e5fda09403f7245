// A set of threads with one owner that joins them all (a runtime's session loops, a
// server's connections). Finished threads are joined as new ones start, so the set
// stays as small as the work in flight.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/concurrency/signal.h"
#include "base/error.h"

namespace base {

// Safe from any thread except that a thread of the set must not call JoinAll.
class OwnedThreads {
 public:
  OwnedThreads() = default;
  OwnedThreads(const OwnedThreads&) = delete;
  OwnedThreads& operator=(const OwnedThreads&) = delete;
  ~OwnedThreads() { JoinAll(); }

  // Runs fn on a new thread, after joining the threads that have finished. When the
  // system cannot start another thread, fails with "start thread: <reason>" (EAGAIN
  // under a process limit) and fn never runs; the set is unchanged.
  [[nodiscard]] Error Start(std::function<void()> fn);
  // Blocks until every thread has finished (true) or the deadline passes (false).
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const;
  // Joins every thread, including those started meanwhile by threads of the set;
  // blocks until each has returned.
  void JoinAll();
  // Threads not yet finished.
  std::size_t Running() const;

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<Signal> finished;
  };

  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

}  // namespace base
