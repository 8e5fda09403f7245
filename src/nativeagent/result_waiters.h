// The results queue of a session that answers each prompt on a thread of its own
// (the claude and Cursor sessions), and those threads.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "base/chan.h"
#include "base/context.h"
#include "base/owned_threads.h"
#include "nativeagent/concurrent_session.h"
#include "workercore/result.h"

namespace nativeagent {

// Safe from any thread. The destructor closes.
class resultWaiters {
 public:
  resultWaiters() = default;
  resultWaiters(const resultWaiters&) = delete;
  resultWaiters& operator=(const resultWaiters&) = delete;
  ~resultWaiters() { close(); }

  // The queue the session hands the runtime.
  const std::shared_ptr<base::Chan<workercore::Result>>& results() const { return results_; }
  // Runs `wait` on a thread of its own and queues the one result it gives, waiting
  // for room while the queue is full, until close. When no thread can start, queues
  // an "error" result (type "native_result_wait") in its place, if there is room.
  void start(std::function<workercore::Result()> wait);
  // Lets waiters that find the queue full give up (nobody reads it after a close),
  // joins every waiter, so whatever they wait on must be closed first, then closes
  // the queue: results queued before stay receivable. Safe to call twice.
  void close();

 private:
  const std::shared_ptr<base::Chan<workercore::Result>> results_ =
      base::MakeChan<workercore::Result>(kSessionResultCapacity);
  const std::pair<base::Context, base::CancelFunc> closing_ =
      base::WithCancel(base::Context::Background());
  base::OwnedThreads waiters_;  // Last: joined before the rest goes.
};

}  // namespace nativeagent
