#include "nativeagent/result_waiters.h"

#include <utility>

#include "base/concurrency/select.h"
#include "nativeagent/results.h"

namespace nativeagent {

void resultWaiters::start(std::function<std::optional<workercore::Result>()> wait,
                          std::function<std::uint64_t()> answerOrder) {
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(mu_);
    ++running_;
    ticket = started_++;
  }
  base::Error err =
      waiters_.Start([this, ticket, wait = std::move(wait), answerOrder = std::move(answerOrder)] {
        std::optional<workercore::Result> result = wait();
        const std::uint64_t order = answerOrder ? answerOrder() : 0;
        if (answerOrder)
          waitForAnswer(order);
        else
          waitForTurn(ticket);
        if (!result) {
          answered(order);
          finished(ticket, /*failed=*/false, /*queued=*/false);
          return;
        }
        bool failed = result->Status != "idle";
        const bool queued = !results_->Send(closing_.first, std::move(*result));
        answered(order);
        finished(ticket, failed, queued);
      });
  // The turn fails instead of waiting for a result that no thread would queue.
  if (err)
    finished(ticket, /*failed=*/true,
             !results_->TrySend(failedResult("native_result_wait", err, "")));
}

void resultWaiters::waitForTurn(std::uint64_t ticket) {
  if (!inStartOrder_) return;
  std::unique_lock lock(mu_);
  turn_.wait(lock, [&] { return nextTurn_ == ticket || closing_.first.Err(); });
}

void resultWaiters::waitForAnswer(std::uint64_t order) {
  if (order == 0) return;
  std::unique_lock lock(mu_);
  turn_.wait(lock, [&] { return answersQueued_ + 1 >= order || closing_.first.Err(); });
}

void resultWaiters::answered(std::uint64_t order) {
  if (order == 0) return;
  std::lock_guard lock(mu_);
  if (order != answersQueued_ + 1) {
    answeredOutOfOrder_.insert(order);
    return;
  }
  ++answersQueued_;
  while (answeredOutOfOrder_.erase(answersQueued_ + 1) > 0) ++answersQueued_;
  turn_.notify_all();
}

void resultWaiters::finished(std::uint64_t ticket, bool failed, bool queued) {
  std::lock_guard lock(mu_);
  if (failed && queued) failureQueued_ = true;
  --running_;
  idle_.notify_all();
  if (ticket != nextTurn_) {
    doneOutOfTurn_.insert(ticket);
    return;
  }
  ++nextTurn_;
  while (doneOutOfTurn_.erase(nextTurn_) > 0) ++nextTurn_;
  turn_.notify_all();
  std::exchange(turnMoved_, std::make_shared<base::Signal>())->Fire();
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

std::optional<std::uint64_t> resultWaiters::oldestRunning() {
  std::lock_guard lock(mu_);
  if (running_ == 0) return std::nullopt;
  return nextTurn_;
}

bool resultWaiters::awaitEnd(std::uint64_t ticket, const base::Context& ctx) {
  for (;;) {
    std::shared_ptr<base::Signal> moved;
    {
      std::lock_guard lock(mu_);
      // Every wait before the oldest running one was done when it was named.
      if (nextTurn_ > ticket) return true;
      moved = turnMoved_;
    }
    base::SignalCase movedCase(*moved);
    base::DoneCase ended(ctx);
    base::Result<std::size_t> fired = base::Select(movedCase, ended);
    if (!fired || *fired != 0) return false;
  }
}

bool resultWaiters::turnEndQueued() { return results_->Len() > 0; }

void resultWaiters::stopWatching() { watching_.second(); }

void resultWaiters::close() {
  closing_.second();
  watching_.second();
  {
    std::lock_guard lock(mu_);  // A waiter between its check and its wait still wakes.
    turn_.notify_all();
  }
  waiters_.JoinAll();
  // An idle session has no waiter to end its queue: the reader (the session loop) must
  // still learn that no result will come.
  results_->Close();
}

}  // namespace nativeagent
