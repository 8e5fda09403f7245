/*
 * Implements the fakes declared in fake_agent.h. FakeAgentFactory::Open records the turn, runs the
 * next scripted step, and builds a FakeSession, or a FakeReceiptSession when an initial receipt is
 * set. Each session keeps one StepQueue per operation. Send, Stop and Close first record the call
 * under mu_ and wake WaitForCalls through recorded_. They then run their step, returning its error
 * before doing their own work. Results flow one way: the test feeds them into an unbounded channel
 * that the code under test reads through Results().
 */
#include "support/fake_agent.h"

#include <algorithm>
#include <utility>

#include "base/concurrency/context.h"
#include "base/sprintf.h"

namespace testsupport {

// The channel is made once here; Results hands out this same pointer for the session's whole life.
FakeSession::FakeSession(workercore::Turn turn, base::Context openedUnder)
    : turn_(std::move(turn)),
      openedUnder_(std::move(openedUnder)),
      results_(base::MakeUnboundedChan<workercore::Result>()) {}

void FakeSession::Feed(workercore::Result result) {
  // Unbounded: never blocks. After CloseResults the result is dropped, as a real
  // session's would be once its stream ended.
  (void)results_->TrySend(std::move(result));
}

void FakeSession::FeedEvent(workercore::SessionEvent event) {
  workercore::Result result;
  result.Event = std::move(event);
  Feed(std::move(result));
}

void FakeSession::EndTurn(std::string status, std::string output) {
  workercore::Result result;
  result.Status = std::move(status);
  result.Output = std::move(output);
  Feed(std::move(result));
}

void FakeSession::CloseResults() { results_->Close(); }

// Close breaks out of the switch, so every enumerator maps to a queue and the function always
// returns one.
StepQueue& FakeSession::steps(SessionOp op) {
  switch (op) {
    case SessionOp::Send:
      return send_;
    case SessionOp::Stop:
      return stop_;
    case SessionOp::Close:
      break;
  }
  return close_;
}

void FakeSession::Script(SessionOp op, Step step) { steps(op).Push(std::move(step)); }

void FakeSession::ScriptAlways(SessionOp op, Step step) { steps(op).SetAlways(std::move(step)); }

void FakeSession::QueueReceipt(workercore::NativeReceipt receipt) {
  std::lock_guard lock(mu_);
  receipts_.push_back(std::move(receipt));
}

std::vector<SessionCall> FakeSession::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::size_t FakeSession::CountOf(SessionOp op) const {
  std::lock_guard lock(mu_);
  // Counts the recorded calls by projecting each SessionCall onto its Op field.
  return static_cast<std::size_t>(std::ranges::count(calls_, op, &SessionCall::Op));
}

bool FakeSession::WaitForCalls(SessionOp op, std::size_t count,
                               std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The predicate is rechecked on every notify and wakeup; a false return means the timeout passed
  // first.
  return recorded_.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::ranges::count(calls_, op, &SessionCall::Op)) >= count;
  });
}

// The call is recorded and waiters are woken before the step is taken. A waiter therefore sees the
// call even if its step then blocks or fails, and the step runs without mu_ held.
Step FakeSession::recordAndTakeStep(SessionCall call) {
  SessionOp op = call.Op;
  {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  recorded_.notify_all();
  return steps(op).Next();
}

base::Error FakeSession::Close() {
  // Close takes no context, so its step runs under Background. When the step fails its error is
  // returned and the results channel stays open.
  TRY(recordAndTakeStep({SessionOp::Close, "", ""}).Run(base::Context::Background()));
  results_->Close();
  return nullptr;
}

std::shared_ptr<base::Chan<workercore::Result>> FakeSession::Results() { return results_; }

base::Result<workercore::NativeReceipt> FakeSession::Send(const base::Context& ctx,
                                                          const std::string& commandID,
                                                          const std::string& prompt) {
  TRY(recordAndTakeStep({SessionOp::Send, commandID, prompt}).Run(ctx));
  std::lock_guard lock(mu_);
  // sent_ counts only Sends whose step passed, and queued receipts do not reset it. After one
  // queued receipt is used, the next default is receipt-2.
  ++sent_;
  if (receipts_.empty()) return workercore::NativeReceipt{base::Sprintf("receipt-%d", sent_)};
  workercore::NativeReceipt receipt = std::move(receipts_.front());
  // Queued receipts are handed out first in, first out.
  receipts_.erase(receipts_.begin());
  return receipt;
}

base::Error FakeSession::Stop(const base::Context& ctx) {
  TRY(recordAndTakeStep({SessionOp::Stop, "", ""}).Run(ctx));
  bool endsTurn = false;
  {
    std::lock_guard lock(mu_);
    // The flag is copied under mu_ and the lock is released before EndTurn feeds the stopped
    // result.
    endsTurn = stopEndsTurn_;
  }
  if (endsTurn) EndTurn("stopped");
  return nullptr;
}

void FakeSession::LeaveTurnsAtStop() {
  std::lock_guard lock(mu_);
  stopEndsTurn_ = false;
}

FakeReceiptSession::FakeReceiptSession(workercore::Turn turn, workercore::NativeReceipt initial,
                                       base::Context openedUnder)
    : FakeSession(std::move(turn), std::move(openedUnder)), initial_(std::move(initial)) {}

workercore::NativeReceipt FakeReceiptSession::InitialReceipt() { return initial_; }

void FakeAgentFactory::Script(Step step) { steps_.Push(std::move(step)); }

void FakeAgentFactory::ScriptAlways(Step step) { steps_.SetAlways(std::move(step)); }

void FakeAgentFactory::SetInitialReceipt(std::optional<workercore::NativeReceipt> receipt) {
  std::lock_guard lock(mu_);
  initialReceipt_ = std::move(receipt);
}

std::vector<workercore::Turn> FakeAgentFactory::Turns() const {
  std::lock_guard lock(mu_);
  return turns_;
}

std::vector<std::shared_ptr<FakeSession>> FakeAgentFactory::Sessions() const {
  std::lock_guard lock(mu_);
  return sessions_;
}

std::shared_ptr<FakeSession> FakeAgentFactory::WaitForSession(
    std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Returns the count-th session opened, e.g. count 2 gives sessions_[1], even if more were opened
  // by then.
  if (!opened_.wait_for(lock, timeout, [&] { return sessions_.size() >= count; })) return nullptr;
  return sessions_[count - 1];
}

base::Result<std::shared_ptr<workercore::Session>> FakeAgentFactory::Open(
    const base::Context& ctx, const workercore::Turn& turn) {
  {
    std::lock_guard lock(mu_);
    // Recorded before the step runs, so Turns also lists opens whose step fails.
    turns_.push_back(turn);
  }
  TRY(steps_.Next().Run(ctx));
  std::shared_ptr<FakeSession> session;
  {
    std::lock_guard lock(mu_);
    // initialReceipt_ is read under the same lock that records the session. A concurrent
    // SetInitialReceipt therefore applies to a session either wholly or not at all.
    if (initialReceipt_)
      session = std::make_shared<FakeReceiptSession>(turn, *initialReceipt_, ctx);
    else
      session = std::make_shared<FakeSession>(turn, ctx);
    sessions_.push_back(session);
  }
  // Notified after the lock is released, so WaitForSession sees the session already in sessions_.
  opened_.notify_all();
  return std::shared_ptr<workercore::Session>(session);
}

}  // namespace testsupport
