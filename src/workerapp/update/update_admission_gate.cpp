/*
 * Counts admitted operations and ties each one's context to the gate's own cancellable context, so
 * closing the gate cancels all of them at once. admit raises the in-flight count under the lock,
 * then derives a cancellable context from the caller's and registers its cancel to run when the
 * gate context ends. release unregisters that callback and counts the operation out through
 * releaseOne, which fires the idle signal when the count reaches zero. close records the
 * transition once, cancels the gate context, and hands back the current idle signal for the caller
 * to wait on.
 */
#include "workerapp/update/update_admission_gate.h"

#include <tuple>

#include "base/sprintf.h"
#include "workerapp/errors.h"

namespace workerapp {

admission::admission(admission&& other) noexcept
    : ctx_(other.ctx_),
      cancel_(std::move(other.cancel_)),
      onClose_(std::exchange(other.onClose_, {})),
      gate_(std::exchange(other.gate_, nullptr)) {}

admission& admission::operator=(admission&& other) noexcept {
  if (this == &other) return *this;
  // Ends this admission's own operation before taking over the other's, so its count and context
  // are not leaked.
  releaseAndEnd();
  ctx_ = other.ctx_;
  cancel_ = std::move(other.cancel_);
  onClose_ = std::exchange(other.onClose_, {});
  gate_ = std::exchange(other.gate_, nullptr);
  return *this;
}

void admission::release() {
  updateAdmissionGate* gate = std::exchange(gate_, nullptr);
  if (gate == nullptr) return;
  onClose_.Stop();
  gate->releaseOne();
}

void admission::releaseAndEnd() {
  release();
  cancel_.Cancel();
}

updateAdmissionGate::updateAdmissionGate() : idle_(std::make_shared<base::Signal>()) {
  std::tie(ctx_, cancel_) = base::Scoped(base::WithCancel(base::Context::Background()));
  idle_->Fire();  // Nothing is admitted yet.
}

base::Result<admission> updateAdmissionGate::admit(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(ErrUpdateAdmissionClosed);
    // The previous signal has already fired, so going from zero to one needs an unfired signal for
    // close to hand out; admissions until the count drops again share it.
    if (inFlight_ == 0) idle_ = std::make_shared<base::Signal>();
    ++inFlight_;
  }
  auto [operationCtx, cancel] = base::WithCancel(ctx);
  // Runs at once when the gate closed in between, which is what closing promises.
  base::AfterDoneRegistration onClose = base::AfterDone(ctx_, cancel);
  return admission(operationCtx, base::ScopedCancel(cancel), onClose, this);
}

void updateAdmissionGate::releaseOne() {
  std::shared_ptr<base::Signal> idle;
  {
    std::lock_guard lock(mu_);
    // The guard keeps an extra release from driving the count below zero.
    if (inFlight_ > 0) --inFlight_;
    if (inFlight_ == 0) idle = idle_;
  }
  if (idle) idle->Fire();
}

base::Result<std::shared_ptr<const base::Signal>> updateAdmissionGate::close(
    std::string_view transitionID) {
  bool closing = false;
  std::shared_ptr<const base::Signal> idle;
  {
    std::lock_guard lock(mu_);
    if (transitionID.empty())
      return base::Fail(base::New("update interruption requires a transition ID"));
    if (closed_ && transitionID_ != transitionID)
      return base::Fail(base::New("worker is already interrupted for a different transition"));
    if (!closed_) {
      closed_ = true;
      transitionID_ = std::string(transitionID);
      closing = true;
    }
    // A repeated close for the same transition returns the current signal without cancelling
    // again.
    idle = idle_;
  }
  // Cancelling runs every admitted operation's callback; not under our lock, because a
  // callback may end a context whose owner is waiting to release into this gate.
  if (closing) cancel_.Cancel();
  return idle;
}

bool updateAdmissionGate::isClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::pair<bool, std::string> updateAdmissionGate::state() const {
  std::lock_guard lock(mu_);
  return {closed_, transitionID_};
}

bool updateAdmissionGate::whileOpen(const std::function<bool()>& fn) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  return fn();
}

}  // namespace workerapp
