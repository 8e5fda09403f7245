// Select: wait for the first of several cases (channel receives and sends, signals,
// a context, a timer) to become ready, like Go's select statement. Channel cases
// are declared in base/concurrency/chan.h.
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "base/concurrency/context.h"
#include "base/concurrency/signal.h"
#include "base/result.h"

namespace base {

namespace internal {

// Wakes one waiting Select. Sources call Wake() when their state changes; a
// spurious wake only costs the waiter one more look at its cases. Sources may
// call Wake() while holding their own lock; the waker never takes another lock
// while holding its own, so the order is always "source, then waker".
class Waker {
 public:
  void Wake() {
    {
      std::lock_guard lock(mu_);
      woken_ = true;
    }
    cv_.notify_one();
  }
  // Forgets earlier wakes; called before the waiter registers with its sources.
  void Reset() {
    std::lock_guard lock(mu_);
    woken_ = false;
  }
  // Blocks until woken or the deadline (if any) passes, then clears the wake.
  void WaitUntil(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(mu_);
    if (deadline)
      cv_.wait_until(lock, *deadline, [this] { return woken_; });
    else
      cv_.wait(lock, [this] { return woken_; });
    woken_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
};

// The wakers registered with one source, guarded by the source's own lock.
class WakerList {
 public:
  void Add(Waker* waker) { wakers_.push_back(waker); }
  void Remove(Waker* waker);
  void WakeAll() const {
    for (Waker* waker : wakers_) waker->Wake();
  }
  bool Empty() const { return wakers_.empty(); }

 private:
  std::vector<Waker*> wakers_;
};

struct SelectRunner;

}  // namespace internal

// One case of a Select. Construct the concrete cases (RecvCase, SendCase,
// SignalCase, DoneCase, TimerCase, ...) and pass them to Select; a case is used by
// one Select call only, on the calling thread.
class SelectCase {
 public:
  virtual ~SelectCase() = default;

 protected:
  SelectCase() = default;
  SelectCase(const SelectCase&) = default;
  SelectCase& operator=(const SelectCase&) = default;

  // Completes the case when it is ready now: true when it did, false when it would
  // block, a failure when it can never complete (a send on a closed channel).
  virtual Result<bool> TryComplete() = 0;
  // Registers the waker with the case's source until Unwatch; the source wakes it
  // whenever the case may have become ready.
  virtual void Watch(const std::shared_ptr<internal::Waker>& waker) = 0;
  virtual void Unwatch() = 0;
  // The steady time at which the case becomes ready by itself, if any.
  virtual std::optional<std::chrono::steady_clock::time_point> WakeAt() const {
    return std::nullopt;
  }

 private:
  friend struct internal::SelectRunner;
};

namespace internal {
// True for the background context, whose Done never fires: watching it would only
// cost a registration per wait.
bool NeverDone(const Context& ctx);

// The part shared by SignalCase and DoneCase.
class SignalWatch {
 public:
  explicit SignalWatch(const Signal* signal) : signal_(signal) {}
  bool Fired() const { return signal_ != nullptr && signal_->Fired(); }
  void Watch(const std::shared_ptr<Waker>& waker);
  void Unwatch();

 private:
  const Signal* signal_;
  Signal::CallbackID callback_ = 0;
};
}  // namespace internal

// Ready once the signal has fired.
class SignalCase final : public SelectCase {
 public:
  explicit SignalCase(const Signal& signal) : watch_(&signal) {}
  // A null signal is never ready (like a nil channel in Go).
  explicit SignalCase(const Signal* signal) : watch_(signal) {}

 private:
  Result<bool> TryComplete() override { return watch_.Fired(); }
  void Watch(const std::shared_ptr<internal::Waker>& waker) override { watch_.Watch(waker); }
  void Unwatch() override { watch_.Unwatch(); }

  internal::SignalWatch watch_;
};

// Ready once the context is done; the caller then reads ctx.Err().
class DoneCase final : public SelectCase {
 public:
  explicit DoneCase(Context ctx)
      : ctx_(std::move(ctx)), watch_(internal::NeverDone(ctx_) ? nullptr : &ctx_.Done()) {}

 private:
  Result<bool> TryComplete() override { return watch_.Fired(); }
  void Watch(const std::shared_ptr<internal::Waker>& waker) override { watch_.Watch(waker); }
  void Unwatch() override { watch_.Unwatch(); }

  Context ctx_;  // Keeps the signal alive.
  internal::SignalWatch watch_;
};

// Ready once the steady clock reaches the deadline; no deadline means never.
class TimerCase final : public SelectCase {
 public:
  explicit TimerCase(std::optional<std::chrono::steady_clock::time_point> deadline)
      : deadline_(deadline) {}

 private:
  Result<bool> TryComplete() override;
  void Watch(const std::shared_ptr<internal::Waker>&) override {}
  void Unwatch() override {}
  std::optional<std::chrono::steady_clock::time_point> WakeAt() const override { return deadline_; }

  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// Fails a Select given no cases at all, which would block forever.
extern const Error ErrNoSelectCases;

// Blocks until one case completes and returns its index in `cases`. Cases that are
// ready together are served fairly: each call starts looking at a case chosen at
// random, so a busy case cannot starve another. Fails with ErrChanClosed when
// the case it picks is a send on a closed channel, and with ErrNoSelectCases.
Result<std::size_t> Select(std::span<SelectCase* const> cases);

// Any concrete case: RecvCase, SendCase, SignalCase, DoneCase, TimerCase.
template <class T>
concept SelectCaseType = std::derived_from<std::remove_cvref_t<T>, SelectCase>;

// Select(RecvCase(results, &result), DoneCase(ctx), TimerCase(deadline)).
template <SelectCaseType... Cases>
Result<std::size_t> Select(Cases&&... cases) {
  const std::array<SelectCase*, sizeof...(Cases)> list = {static_cast<SelectCase*>(&cases)...};
  return Select(std::span<SelectCase* const>(list));
}

}  // namespace base
