// Context: cancellation and deadlines passed to every blocking operation, in the
// manner of Go's context package. A Context is a cheap copyable handle; the state
// it names lives while any handle or child refers to it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/concurrency/signal.h"
#include "base/error.h"

namespace base {

// Err() of a context that was cancelled: "context canceled".
extern const Error ErrCanceled;
// Err() of a context whose deadline passed: "context deadline exceeded".
extern const Error ErrDeadlineExceeded;

namespace internal {
struct ContextState;
}

class Context {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // A context that is never done and has no deadline.
  static Context Background();

  // Fires when the context is cancelled or its deadline passes.
  const Signal& Done() const;
  // Null while the context runs; then ErrCanceled or ErrDeadlineExceeded.
  Error Err() const;
  // Null while the context runs; then the cause given to the cancellation, or Err().
  Error Cause() const;
  std::optional<TimePoint> Deadline() const;

 private:
  friend class ContextBuilder;
  explicit Context(std::shared_ptr<internal::ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<internal::ContextState> state_;
};

using CancelFunc = std::function<void()>;
using CancelCauseFunc = std::function<void(Error cause)>;

// A child context that ends with its parent or when cancel is called. Call cancel
// when done with the child: it releases the child's registration with its parent.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// As WithCancel; the cancel function records a cause (null means ErrCanceled).
std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);
// A child that also ends at the deadline (the earlier of its own and its parent's).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::TimePoint deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                           std::chrono::steady_clock::duration timeout);
// A context that is never done, for bookkeeping that must outlive its caller's
// cancellation.
Context WithoutCancel(const Context& parent);

// Owns a child's cancellation: cancels when destroyed, so no return path can skip
// it. Cancel() may also be called earlier, from any thread and more than once.
class ScopedCancel {
 public:
  ScopedCancel() = default;
  explicit ScopedCancel(CancelFunc cancel);
  // Cancel(cause) records the cause; a null cause means ErrCanceled.
  explicit ScopedCancel(CancelCauseFunc cancel) : cancel_(std::move(cancel)) {}
  ScopedCancel(ScopedCancel&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
  ScopedCancel& operator=(ScopedCancel&& other) noexcept;
  ScopedCancel(const ScopedCancel&) = delete;
  ScopedCancel& operator=(const ScopedCancel&) = delete;
  ~ScopedCancel() { Cancel(); }

  // A cause is kept only when the owner was made from a CancelCauseFunc.
  void Cancel(Error cause = nullptr) const;

 private:
  CancelCauseFunc cancel_;
};

// The child with an owner of its cancellation, for a child used only in the caller's
// scope: `auto [child, cancel] = base::Scoped(base::WithTimeout(ctx, limit));`.
std::pair<Context, ScopedCancel> Scoped(std::pair<Context, CancelFunc> child);
std::pair<Context, ScopedCancel> Scoped(std::pair<Context, CancelCauseFunc> child);

// Runs fn once ctx is done (at once, on this thread, when it is done already).
// Stop() unregisters it and returns true when that kept fn from running.
class AfterDoneRegistration {
 public:
  AfterDoneRegistration() = default;
  bool Stop();

 private:
  friend AfterDoneRegistration AfterDone(const Context& ctx, std::function<void()> fn);
  std::shared_ptr<internal::ContextState> state_;
  Signal::CallbackID id_ = 0;
};
[[nodiscard]] AfterDoneRegistration AfterDone(const Context& ctx, std::function<void()> fn);

}  // namespace base
