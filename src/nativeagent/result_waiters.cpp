#include "nativeagent/result_waiters.h"

#include "nativeagent/results.h"

namespace nativeagent {

void resultWaiters::start(std::function<workercore::Result()> wait) {
  base::Error err = waiters_.Start(
      [this, wait = std::move(wait)] { (void)results_->Send(closing_.first, wait()); });
  // The turn fails instead of waiting for a result that no thread would queue.
  if (err) (void)results_->TrySend(failedResult("native_result_wait", err, ""));
}

void resultWaiters::close() {
  closing_.second();
  waiters_.JoinAll();
  // An idle session has no waiter to end its queue: the reader (the session loop) must
  // still learn that no result will come.
  results_->Close();
}

}  // namespace nativeagent
