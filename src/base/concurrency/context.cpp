/*
 * Contexts are handles on a shared ContextState whose err is set once, by cancelState, the only
 * path that ends one. cancelState records err and cause, detaches the state from its parent and
 * timer, then fires done. childOf builds each child: it copies the parent's deadline and, unless
 * the parent is background, registers a callback on the parent's done that cancels the child with
 * the parent's err and cause. WithDeadline adds a DeadlineTimer entry holding a weak pointer, and
 * a state's destructor drops any registration and timer it still holds.
 */
#include "base/concurrency/context.h"

#include <mutex>

#include "base/concurrency/deadline_timer.h"

namespace base {

const Error ErrCanceled = Sentinel("context canceled");
const Error ErrDeadlineExceeded = Sentinel("context deadline exceeded");

namespace internal {

struct ContextState {
  std::mutex mu;
  Error err;
  Error cause;
  Signal done;
  std::optional<Context::TimePoint> deadline;
  // Our registration on the parent's Done, removed when we end first.
  std::shared_ptr<ContextState> parent;
  // 0 means no registration; together with parent, this lets cancelState or the destructor remove
  // the callback.
  Signal::CallbackID parentCallback = 0;
  std::uint64_t timer = 0;

  // A child dropped without being cancelled leaves its parent's list and the timer
  // here: otherwise each one would be held until the parent ends.
  ~ContextState();
};

}  // namespace internal

using internal::ContextState;
using internal::DeadlineTimer;

internal::ContextState::~ContextState() {
  // Nobody else can reach this state any more, so its fields need no lock.
  if (parent && parentCallback != 0) parent->done.RemoveCallback(parentCallback);
  if (timer != 0) DeadlineTimer::Instance().Cancel(timer);
}

namespace {

// Only the first call takes effect: a later one returns at the err check, so the first cause is
// kept. Fields are taken under the lock, but removal and Fire happen after it is released, because
// firing runs children's callbacks that lock this state's mu to read err.
void cancelState(const std::shared_ptr<ContextState>& state, const Error& err, const Error& cause) {
  std::shared_ptr<ContextState> parent;
  Signal::CallbackID parentCallback = 0;
  std::uint64_t timer = 0;
  {
    std::lock_guard lock(state->mu);
    if (state->err) return;
    state->err = err;
    state->cause = cause ? cause : err;
    // Moving it out drops the strong reference, so an ended child no longer keeps its parent
    // alive.
    parent = std::move(state->parent);
    parentCallback = state->parentCallback;
    timer = state->timer;
  }
  if (parent && parentCallback != 0) parent->done.RemoveCallback(parentCallback);
  if (timer != 0) DeadlineTimer::Instance().Cancel(timer);
  state->done.Fire();
}

// Links a new child to its parent so that the parent's end ends the child.
void propagate(const Context& parent, const std::shared_ptr<ContextState>& child,
               const std::shared_ptr<ContextState>& parentState) {
  if (!parentState) return;
  // Weak both ways: the parent's callback list must not keep either state alive.
  std::weak_ptr<ContextState> weakChild = child;
  std::weak_ptr<ContextState> weakParent = parentState;
  // When the parent has already ended, the callback may cancel the child during OnFire; the err
  // check below then stores nothing.
  Signal::CallbackID id = parent.Done().OnFire([weakChild, weakParent] {
    auto locked = weakChild.lock();
    auto source = weakParent.lock();
    if (!locked || !source) return;
    Error err, cause;
    {
      std::lock_guard lock(source->mu);
      err = source->err;
      cause = source->cause;
    }
    // The child takes the parent's own err and cause, so a parent past its deadline gives its
    // children ErrDeadlineExceeded too.
    cancelState(locked, err, cause);
  });
  std::lock_guard lock(child->mu);
  if (id != 0 && !child->err) {
    child->parent = parentState;
    child->parentCallback = id;
  }
}

}  // namespace

class ContextBuilder {
 public:
  static Context Make(std::shared_ptr<ContextState> state) { return Context(std::move(state)); }
  static const std::shared_ptr<ContextState>& StateOf(const Context& ctx) { return ctx.state_; }
};

namespace {

// Background's state: never cancelled, so children need not register with it.
const std::shared_ptr<ContextState>& backgroundState() {
  // Allocated and never freed, so background contexts stay usable while other statics are being
  // destroyed.
  static const auto* state = new std::shared_ptr<ContextState>(std::make_shared<ContextState>());
  return *state;
}

std::shared_ptr<ContextState> childOf(const Context& parent) {
  auto child = std::make_shared<ContextState>();
  const auto& parentState = ContextBuilder::StateOf(parent);
  child->deadline = parent.Deadline();
  // Background's done never fires, so a callback registered there would only pile up.
  if (parentState != backgroundState()) propagate(parent, child, parentState);
  return child;
}

}  // namespace

Context Context::Background() { return ContextBuilder::Make(backgroundState()); }

const Signal& Context::Done() const { return state_->done; }

Error Context::Err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

Error Context::Cause() const {
  std::lock_guard lock(state_->mu);
  return state_->cause;
}

std::optional<Context::TimePoint> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto state = childOf(parent);
  // The cancel function holds the state strongly, so calling it after every Context handle is gone
  // still works.
  return {ContextBuilder::Make(state), [state] { cancelState(state, ErrCanceled, ErrCanceled); }};
}

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  auto state = childOf(parent);
  return {ContextBuilder::Make(state),
          [state](Error cause) { cancelState(state, ErrCanceled, cause ? cause : ErrCanceled); }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::TimePoint deadline) {
  auto state = childOf(parent);
  CancelFunc cancel = [state] { cancelState(state, ErrCanceled, ErrCanceled); };
  {
    std::lock_guard lock(state->mu);
    // Example: parent deadline t+5s, requested t+10s: the child keeps t+5s and schedules no timer.
    if (state->deadline && *state->deadline <= deadline) {
      return {ContextBuilder::Make(state), cancel};  // The parent ends first anyway.
    }
    state->deadline = deadline;
  }
  if (std::chrono::steady_clock::now() >= deadline) {
    cancelState(state, ErrDeadlineExceeded, ErrDeadlineExceeded);
    return {ContextBuilder::Make(state), cancel};
  }
  std::weak_ptr<ContextState> weak = state;
  std::uint64_t timer = DeadlineTimer::Instance().Schedule(deadline, [weak] {
    if (auto locked = weak.lock()) cancelState(locked, ErrDeadlineExceeded, ErrDeadlineExceeded);
  });
  // Between Schedule and here, the timer or the parent may have ended the state; cancelState then
  // found no timer to cancel, so it is cancelled here, which does nothing if it already ran.
  bool ended;
  {
    std::lock_guard lock(state->mu);
    ended = static_cast<bool>(state->err);
    if (!ended) state->timer = timer;
  }
  if (ended) DeadlineTimer::Instance().Cancel(timer);
  return {ContextBuilder::Make(state), cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                           std::chrono::steady_clock::duration timeout) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + timeout);
}

// Neither the parent's cancellation nor its deadline carries over.
Context WithoutCancel(const Context&) { return Context::Background(); }

ScopedCancel::ScopedCancel(CancelFunc cancel) {
  // The cause is dropped; a null cancel leaves cancel_ empty, so Cancel does nothing.
  if (cancel) cancel_ = [cancel = std::move(cancel)](const Error&) { cancel(); };
}

ScopedCancel& ScopedCancel::operator=(ScopedCancel&& other) noexcept {
  if (this == &other) return *this;
  // Ends the child this object owned before taking over the other's, and leaves the other empty so
  // its destructor does nothing.
  Cancel();
  cancel_ = std::exchange(other.cancel_, nullptr);
  return *this;
}

void ScopedCancel::Cancel(Error cause) const {
  if (cancel_) cancel_(std::move(cause));
}

std::pair<Context, ScopedCancel> Scoped(std::pair<Context, CancelFunc> child) {
  return {std::move(child.first), ScopedCancel(std::move(child.second))};
}

std::pair<Context, ScopedCancel> Scoped(std::pair<Context, CancelCauseFunc> child) {
  return {std::move(child.first), ScopedCancel(std::move(child.second))};
}

AfterDoneRegistration AfterDone(const Context& ctx, std::function<void()> fn) {
  AfterDoneRegistration registration;
  // Holding the state keeps the done signal alive for Stop even after every Context handle is
  // dropped.
  registration.state_ = ContextBuilder::StateOf(ctx);
  registration.id_ = ctx.Done().OnFire(std::move(fn));
  return registration;
}

// False when empty, already stopped, or the callback was no longer registered; clearing id_ makes
// repeat calls return false.
bool AfterDoneRegistration::Stop() {
  if (!state_ || id_ == 0) return false;
  bool removed = state_->done.RemoveCallback(id_);
  id_ = 0;
  return removed;
}

}  // namespace base
