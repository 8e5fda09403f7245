// The one thread an agent client reads its agent's output on, and the way out when
// the agent would not stop: abandoning ends the context the thread waits for output
// under, so it no longer waits for output that may never end.
#pragma once

#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "base/concurrency/context.h"

namespace velmorrow::internal::nativeproc {

// Safe from any thread, except that the loop must not join itself. The destructor
// joins, so the owner declares it after every member the loop uses.
class ReaderThread {
 public:
  ReaderThread() = default;
  ReaderThread(const ReaderThread&) = delete;
  ReaderThread& operator=(const ReaderThread&) = delete;
  ~ReaderThread() { Join(); }

  // Runs `loop` on the thread; called once.
  void Start(std::function<void()> loop);
  // Ended by Abandon: the loop waits for output under it and gives up once it ends.
  const base::Context& Abandoned() const { return abandon_.first; }
  void Abandon() const { abandon_.second.Cancel(); }
  // Blocks until the loop has returned; returns at once when it never started or was
  // joined already. A second caller waits for the first one's join.
  void Join();

 private:
  const std::pair<base::Context, base::ScopedCancel> abandon_ =
      base::Scoped(base::WithCancel(base::Context::Background()));
  std::mutex mu_;  // Held across the start and the join.
  std::thread thread_;
};

}  // namespace velmorrow::internal::nativeproc
