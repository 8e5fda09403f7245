#include "nativeagent/result_waiters.h"

namespace nativeagent {

void resultWaiters::start(std::function<workercore::Result()> wait) {
  waiters_.Start([this, wait = std::move(wait)] { (void)results_->Send(closing_.first, wait()); });
}

void resultWaiters::close() {
  closing_.second();
  waiters_.JoinAll();
  // An idle session has no waiter to end its queue: the reader (the session loop) must
  // still learn that no result will come.
  results_->Close();
}

}  // namespace nativeagent
