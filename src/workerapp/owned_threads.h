// A set of threads with one owner that joins them all: the session loops and the
// profile refreshes of a runtime. Finished threads are joined as new ones start, so
// the set stays as small as the work in flight.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/signal.h"

namespace workerapp {

// Safe from any thread except that a thread of the set must not call joinAll.
class ownedThreads {
 public:
  ownedThreads() = default;
  ownedThreads(const ownedThreads&) = delete;
  ownedThreads& operator=(const ownedThreads&) = delete;
  ~ownedThreads() { joinAll(); }

  // Runs fn on a new thread, after joining the threads that have finished.
  void start(std::function<void()> fn);
  // Blocks until every thread has finished (true) or the deadline passes (false).
  bool waitUntil(std::chrono::steady_clock::time_point deadline) const;
  // Joins every thread; blocks until each has returned.
  void joinAll();
  // Threads not yet finished.
  std::size_t running() const;

 private:
  struct entry {
    std::thread thread;
    std::shared_ptr<base::Signal> finished;
  };

  mutable std::mutex mu_;
  std::vector<entry> entries_;
};

}  // namespace workerapp
