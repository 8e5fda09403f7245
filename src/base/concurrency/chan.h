// Chan<T>: a queue shared between threads, closed by its producer and drained by
// its consumers, like a buffered Go channel. RecvCase and SendCase put it in a
// Select beside signals, contexts and timers.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/concurrency/context.h"
#include "base/concurrency/select.h"
#include "base/error.h"
#include "base/result.h"

namespace base {

// Send or TrySend on a closed channel: "send on closed channel".
extern const Error ErrChanClosed;
// TrySend on a full bounded channel: "channel full".
extern const Error ErrChanFull;
// TryRecv on an empty channel that is still open: "channel empty".
extern const Error ErrChanEmpty;

enum class ChanMode {
  Bounded,    // Holds up to its capacity; senders wait for room.
  Unbounded,  // Grows as needed; senders never wait.
  Slot,       // Holds one item; a send to a full slot replaces it (latest wins).
};

template <class T>
class RecvCase;
template <class T>
class SendCase;
namespace internal {
template <class T>
class ChanCase;
}

// All members are safe from any thread. Share a channel between threads with
// std::shared_ptr (MakeChan) or by reference to an owner that outlives its users.
template <class T>
class Chan {
 public:
  // A bounded channel; a capacity of 0 is taken as 1.
  explicit Chan(std::size_t capacity) : Chan(ChanMode::Bounded, capacity) {}
  // `capacity` matters only for ChanMode::Bounded.
  explicit Chan(ChanMode mode, std::size_t capacity = 1)
      : mode_(mode), capacity_(mode == ChanMode::Bounded && capacity > 0 ? capacity : 1) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Blocks until the value is queued (null), ctx ends (ctx.Err()) or the channel is
  // closed (ErrChanClosed). The value is dropped when the send fails.
  Error Send(const Context& ctx, T value);
  // Queues the value without blocking: null, ErrChanFull or ErrChanClosed. The value
  // is dropped when the send fails.
  Error TrySend(T value);

  // Blocks until an item arrives (the item), the channel is closed and drained
  // (nullopt) or ctx ends (ctx.Err()). Items queued before Close are still received.
  Result<std::optional<T>> Recv(const Context& ctx);
  // As Recv without blocking; fails with ErrChanEmpty when Recv would wait.
  Result<std::optional<T>> TryRecv();

  // Refuses further sends and wakes every waiter; queued items stay receivable.
  // True when this call closed the channel, false when it was closed already.
  bool Close();
  bool Closed() const;
  // How many items are queued now.
  std::size_t Len() const;

 private:
  template <class U>
  friend class RecvCase;
  template <class U>
  friend class SendCase;
  template <class U>
  friend class internal::ChanCase;

  enum class Attempt { Done, WouldBlock, Closed };

  // Moves the oldest item into *out (Done), or reports Closed or WouldBlock.
  Attempt tryPop(std::optional<T>* out);
  // Moves `value` in only when it returns Done.
  Attempt tryPush(T& value);
  // The failure TrySend reports for an attempt.
  static Error pushError(Attempt attempt);
  void watch(bool receiving, internal::Waker* waker) {
    std::lock_guard lock(mu_);
    (receiving ? receivers_ : senders_).Add(waker);
  }
  void unwatch(bool receiving, internal::Waker* waker) {
    std::lock_guard lock(mu_);
    (receiving ? receivers_ : senders_).Remove(waker);
  }

  mutable std::mutex mu_;
  const ChanMode mode_;
  const std::size_t capacity_;
  std::deque<T> items_;
  bool closed_ = false;
  internal::WakerList receivers_;  // Woken when an item arrives or on Close.
  internal::WakerList senders_;    // Woken when room appears or on Close.
};

template <class T>
std::shared_ptr<Chan<T>> MakeChan(std::size_t capacity) {
  return std::make_shared<Chan<T>>(capacity);
}
template <class T>
std::shared_ptr<Chan<T>> MakeUnboundedChan() {
  return std::make_shared<Chan<T>>(ChanMode::Unbounded);
}
template <class T>
std::shared_ptr<Chan<T>> MakeSlot() {
  return std::make_shared<Chan<T>>(ChanMode::Slot);
}

namespace internal {
// What RecvCase and SendCase share: the channel and the waker registered with the
// side of it they wait on.
template <class T>
class ChanCase : public SelectCase {
 protected:
  ChanCase(Chan<T>* chan, bool receiving) : chan_(chan), receiving_(receiving) {}

  void Watch(const std::shared_ptr<Waker>& waker) override {
    if (chan_ == nullptr) return;
    waker_ = waker.get();
    chan_->watch(receiving_, waker_);
  }
  void Unwatch() override {
    if (chan_ != nullptr && waker_ != nullptr) chan_->unwatch(receiving_, waker_);
    waker_ = nullptr;
  }

  Chan<T>* chan_;  // Null: never ready.

 private:
  bool receiving_;
  Waker* waker_ = nullptr;
};
}  // namespace internal

// Ready when the channel has an item or is closed and drained. When it completes,
// *out holds the item, or nullopt for a closed channel; a null `out` discards the
// item. A null channel is never ready (like a nil channel in Go).
template <class T>
class RecvCase final : public internal::ChanCase<T> {
 public:
  explicit RecvCase(Chan<T>& chan, std::optional<T>* out = nullptr) : RecvCase(&chan, out) {}
  explicit RecvCase(const std::shared_ptr<Chan<T>>& chan, std::optional<T>* out = nullptr)
      : RecvCase(chan.get(), out) {}
  explicit RecvCase(Chan<T>* chan, std::optional<T>* out = nullptr)
      : internal::ChanCase<T>(chan, /*receiving=*/true), out_(out) {}

 private:
  Result<bool> TryComplete() override {
    if (this->chan_ == nullptr) return false;
    std::optional<T> item;
    if (this->chan_->tryPop(&item) == Chan<T>::Attempt::WouldBlock) return false;
    if (out_ != nullptr) *out_ = std::move(item);
    return true;
  }

  std::optional<T>* out_;
};

// Ready when the channel has room (always, for unbounded channels and slots); the
// value is queued only when this case is the one that completes. A closed channel
// makes Select fail with ErrChanClosed. A null channel is never ready.
template <class T>
class SendCase final : public internal::ChanCase<T> {
 public:
  SendCase(Chan<T>& chan, T value) : SendCase(&chan, std::move(value)) {}
  SendCase(const std::shared_ptr<Chan<T>>& chan, T value)
      : SendCase(chan.get(), std::move(value)) {}
  SendCase(Chan<T>* chan, T value)
      : internal::ChanCase<T>(chan, /*receiving=*/false), value_(std::move(value)) {}

 private:
  Result<bool> TryComplete() override {
    if (this->chan_ == nullptr) return false;
    auto attempt = this->chan_->tryPush(value_);
    if (attempt == Chan<T>::Attempt::WouldBlock) return false;
    if (attempt == Chan<T>::Attempt::Closed) return Fail(ErrChanClosed);
    return true;
  }

  T value_;
};

// The value's type follows the channel's, so SendCase(names, "text") sends a
// std::string on a Chan<std::string>.
template <class T>
SendCase(Chan<T>&, std::type_identity_t<T>) -> SendCase<T>;
template <class T>
SendCase(Chan<T>*, std::type_identity_t<T>) -> SendCase<T>;
template <class T>
SendCase(const std::shared_ptr<Chan<T>>&, std::type_identity_t<T>) -> SendCase<T>;

template <class T>
typename Chan<T>::Attempt Chan<T>::tryPop(std::optional<T>* out) {
  std::lock_guard lock(mu_);
  if (items_.empty()) return closed_ ? Attempt::Closed : Attempt::WouldBlock;
  out->emplace(std::move(items_.front()));
  items_.pop_front();
  senders_.WakeAll();
  return Attempt::Done;
}

template <class T>
typename Chan<T>::Attempt Chan<T>::tryPush(T& value) {
  std::lock_guard lock(mu_);
  if (closed_) return Attempt::Closed;
  if (mode_ == ChanMode::Slot && !items_.empty()) {
    // Nobody waits to receive from a full slot, so there is no one to wake.
    items_.front() = std::move(value);
    return Attempt::Done;
  }
  if (mode_ == ChanMode::Bounded && items_.size() >= capacity_) return Attempt::WouldBlock;
  items_.push_back(std::move(value));
  receivers_.WakeAll();
  return Attempt::Done;
}

template <class T>
Error Chan<T>::pushError(Attempt attempt) {
  switch (attempt) {
    case Attempt::Done:
      return nullptr;
    case Attempt::Closed:
      return ErrChanClosed;
    case Attempt::WouldBlock:
      break;
  }
  return ErrChanFull;
}

template <class T>
Error Chan<T>::Send(const Context& ctx, T value) {
  Attempt attempt = tryPush(value);
  if (attempt != Attempt::WouldBlock) return pushError(attempt);
  if (Error err = ctx.Err()) return err;
  SendCase<T> send(*this, std::move(value));
  DoneCase done(ctx);
  std::size_t index = TRY(Select(send, done));
  if (index == 1) return ctx.Err();
  return nullptr;
}

template <class T>
Error Chan<T>::TrySend(T value) {
  return pushError(tryPush(value));
}

template <class T>
Result<std::optional<T>> Chan<T>::Recv(const Context& ctx) {
  std::optional<T> item;
  if (tryPop(&item) != Attempt::WouldBlock) return item;
  if (Error err = ctx.Err()) return Fail(err);
  RecvCase<T> recv(*this, &item);
  DoneCase done(ctx);
  std::size_t index = TRY(Select(recv, done));
  if (index == 1) return Fail(ctx.Err());
  return item;
}

template <class T>
Result<std::optional<T>> Chan<T>::TryRecv() {
  std::optional<T> item;
  if (tryPop(&item) == Attempt::WouldBlock) return Fail(ErrChanEmpty);
  return item;
}

template <class T>
bool Chan<T>::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  closed_ = true;
  receivers_.WakeAll();
  senders_.WakeAll();
  return true;
}

template <class T>
bool Chan<T>::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

template <class T>
std::size_t Chan<T>::Len() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

}  // namespace base
