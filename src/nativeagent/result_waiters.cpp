#include "nativeagent/result_waiters.h"

#include "base/concurrency/select.h"
#include "nativeagent/results.h"

namespace nativeagent {

void resultWaiters::start(std::function<workercore::Result()> wait) {
  {
    std::lock_guard lock(mu_);
    ++running_;
  }
  base::Error err = waiters_.Start([this, wait = std::move(wait)] {
    workercore::Result result = wait();
    bool failed = result.Status != "idle";
    finished(failed, !results_->Send(closing_.first, std::move(result)));
  });
  // The turn fails instead of waiting for a result that no thread would queue.
  if (err)
    finished(/*failed=*/true, !results_->TrySend(failedResult("native_result_wait", err, "")));
}

void resultWaiters::finished(bool failed, bool queued) {
  std::lock_guard lock(mu_);
  if (failed && queued) failureQueued_ = true;
  --running_;
  idle_.notify_all();
}

void resultWaiters::watchConnection(const base::Signal& ended,
                                    std::function<workercore::Result()> failure) {
  // Without the watch, an agent that dies while idle is noticed at the next prompt.
  (void)waiters_.Start([this, &ended, failure = std::move(failure)] {
    base::SignalCase over(ended);
    base::DoneCase stopped(watching_.first);
    base::Result<std::size_t> fired = base::Select(over, stopped);
    if (!fired || *fired != 0) return;
    {
      // A prompt in flight when the connection ended reports the end itself.
      std::unique_lock lock(mu_);
      idle_.wait(lock, [this] { return running_ == 0; });
      if (failureQueued_) return;
    }
    if (watching_.first.Err()) return;
    (void)results_->Send(closing_.first, failure());
  });
}

void resultWaiters::stopWatching() { watching_.second(); }

void resultWaiters::close() {
  closing_.second();
  watching_.second();
  waiters_.JoinAll();
  // An idle session has no waiter to end its queue: the reader (the session loop) must
  // still learn that no result will come.
  results_->Close();
}

}  // namespace nativeagent
