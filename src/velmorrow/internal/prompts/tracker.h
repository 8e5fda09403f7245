// What the agent clients keep of their prompts in flight: each prompt waits for
// exactly one answer; the connection's first failure is recorded and answers every
// prompt still waiting (and, through the client, every later one); and once the
// client begins to close, whatever still writes for a prompt gives up.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/concurrency/chan.h"
#include "base/concurrency/context.h"
#include "base/concurrency/select.h"
#include "base/concurrency/signal.h"
#include "base/error.h"
#include "base/result.h"

namespace velmorrow::internal::prompts {

// A client's interrupt found no prompt waiting for its answer: the agent had ended every
// turn it was given before the interrupt could reach it, so nothing was interrupted.
inline const base::Error ErrNoPromptRunning = base::Sentinel("no prompt is running");

// One prompt in flight, from the client's begin to the one wait that claims it:
// the client it belongs to, its request id, and room for exactly one answer, a
// value or a failure. A client's own prompt type derives from it.
template <class Value>
class Prompt {
 public:
  using Answer = base::Result<Value>;
  // What Wait found: the answer, or none when the client ended (Ended) or the
  // waiter's context did first.
  struct Waited {
    std::optional<Answer> answer;
    bool ended = false;
  };

  Prompt(const void* owner, std::int64_t requestID) : owner_(owner), requestID_(requestID) {}
  Prompt(const Prompt&) = delete;
  Prompt& operator=(const Prompt&) = delete;

  std::int64_t RequestID() const { return requestID_; }
  // Compared only, to refuse another client's prompt.
  bool BelongsTo(const void* owner) const { return owner_ == owner; }
  // True for the first caller only: a prompt is awaited once.
  bool Claim() { return !claimed_.exchange(true); }
  // The first answer stays; a later one is dropped. Never blocks.
  void Deliver(Answer answer) { (void)answers_.TrySend(std::move(answer)); }
  // The answer's channel, for a wait that selects on more than Wait does.
  base::Chan<Answer>& Answers() { return answers_; }

  // Waits for the answer while `ended` has not fired and ctx lasts. An answer
  // delivered just as either happened still counts.
  Waited Wait(const base::Context& ctx, const base::Signal& ended) {
    std::optional<Answer> answer;
    base::Result<std::size_t> fired = base::Select(base::RecvCase<Answer>(answers_, &answer),
                                                   base::SignalCase(ended), base::DoneCase(ctx));
    if (fired && *fired == 0 && answer) return {std::move(answer), false};
    if (auto late = answers_.TryRecv(); late && *late) return {std::move(**late), false};
    return {std::nullopt, fired && *fired == 1};
  }

 private:
  const void* const owner_;
  const std::int64_t requestID_;
  base::Chan<Answer> answers_{1};
  std::atomic<bool> claimed_{false};
};

// The prompts a client waits answers for, oldest first, and its connection's first
// failure. Not locked: the client guards it with the mutex of the state it changes
// with (the session a prompt's echo names, say).
template <class P>
class Tracker {
 public:
  // The request id of the next prompt: one above the last one's.
  std::int64_t NextID() { return ++lastID_; }
  void Add(std::shared_ptr<P> prompt) { waiting_.push_back(std::move(prompt)); }
  void Remove(const std::shared_ptr<P>& prompt) { std::erase(waiting_, prompt); }
  // The waiting prompt with this request id, or null.
  std::shared_ptr<P> Find(std::int64_t requestID) const {
    auto found = std::find_if(waiting_.begin(), waiting_.end(),
                              [requestID](const auto& p) { return p->RequestID() == requestID; });
    return found == waiting_.end() ? nullptr : *found;
  }
  // The prompts still waiting, oldest first.
  const std::vector<std::shared_ptr<P>>& Waiting() const { return waiting_; }
  // Takes the waiting prompts `taken` accepts off the list, keeping both sides'
  // order.
  template <class Predicate>
  std::vector<std::shared_ptr<P>> Take(Predicate taken) {
    auto rest = std::stable_partition(waiting_.begin(), waiting_.end(), taken);
    std::vector<std::shared_ptr<P>> took(waiting_.begin(), rest);
    waiting_.erase(waiting_.begin(), rest);
    return took;
  }
  std::vector<std::shared_ptr<P>> TakeAll() { return std::exchange(waiting_, {}); }
  // Takes the `count` oldest waiting prompts (all of them when fewer wait).
  std::vector<std::shared_ptr<P>> TakeOldest(std::size_t count) {
    auto end = waiting_.begin() + static_cast<std::ptrdiff_t>(std::min(count, waiting_.size()));
    std::vector<std::shared_ptr<P>> took(waiting_.begin(), end);
    waiting_.erase(waiting_.begin(), end);
    return took;
  }

  // Records the connection's failure (the first one stays; null is ignored) and
  // answers every prompt still waiting with the recorded one; they leave the list.
  void Fail(const base::Error& err) {
    if (!err) return;
    if (!failure_) failure_ = err;
    for (const std::shared_ptr<P>& prompt : TakeAll()) prompt->Deliver(base::Fail(failure_));
  }
  // Records the connection's failure as Fail does, but leaves the prompts waiting: the
  // client still reads what the agent wrote before it, which may answer them. The
  // next Fail answers those still waiting with this failure.
  void Record(const base::Error& err) {
    if (!failure_) failure_ = err;
  }
  // The recorded failure; null while the connection lasts.
  const base::Error& Failure() const { return failure_; }

 private:
  std::int64_t lastID_ = 0;
  std::vector<std::shared_ptr<P>> waiting_;
  base::Error failure_;
};

// A context that ends with its parent or once its client begins to close,
// whichever comes first; released when it goes.
class Bound {
 public:
  Bound(const base::Context& parent, const base::Context& closing);
  Bound(const Bound&) = delete;
  Bound& operator=(const Bound&) = delete;
  ~Bound();
  const base::Context& Context() const { return bound_.first; }

 private:
  const std::pair<base::Context, base::CancelFunc> bound_;
  base::AfterDoneRegistration onClose_;
};

// Ended once its client begins to close: a write still waiting for room for a
// prompt, or a pause between its parts, gives up. All members are safe from any
// thread.
class Closing {
 public:
  Closing();
  Closing(const Closing&) = delete;
  Closing& operator=(const Closing&) = delete;
  ~Closing();

  void Begin() const { closing_.second(); }
  bool Begun() const { return static_cast<bool>(closing_.first.Err()); }
  const base::Context& Context() const { return closing_.first; }
  // ctx, ended too once closing begins.
  Bound Bind(const base::Context& ctx) const { return Bound(ctx, closing_.first); }

 private:
  const std::pair<base::Context, base::CancelFunc> closing_;
};

}  // namespace velmorrow::internal::prompts
