// The update admission gate: every poll, dispatch, session start and batch is admitted
// through it, and closing it for an update transition cancels all of them at once and
// refuses every later admission for the rest of the process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/concurrency/context.h"
#include "base/concurrency/signal.h"
#include "base/result.h"

namespace workerapp {

class updateAdmissionGate;

// One admitted operation. Its context ends when the caller's context ends, when the
// gate closes while the admission is held (unless it was kept past the close), and when
// the admission is destroyed unless an owner took its cancellation first (an agent
// session opened under it keeps using the context). Move-only; use from one thread.
class admission {
 public:
  admission() = default;
  admission(admission&& other) noexcept;
  admission& operator=(admission&& other) noexcept;
  admission(const admission&) = delete;
  admission& operator=(const admission&) = delete;
  ~admission() { releaseAndEnd(); }

  const base::Context& context() const { return ctx_; }
  // Unregisters the gate's cancellation of the context and counts the operation out,
  // leaving the context running. Only the first call does anything.
  void release();
  // Hands over the context's cancellation, for an owner that keeps the context beyond
  // the admission (an opened agent session ends it when it closes).
  base::ScopedCancel takeCancel() { return std::move(cancel_); }
  // Keeps a later close of the gate from ending the context, while the operation still
  // counts as admitted until it is released. Call it under the gate's lock (in
  // whileOpen), for an agent session entering the registry: from then on an update
  // stops that session through its loop, which lets the agent confirm its turn's end,
  // instead of ending the context the agent lives under.
  void keepContextPastClose() { onClose_.Stop(); }
  // Releases the admission and then ends its context (unless its cancellation was
  // taken), for an operation after which nothing uses the context (a poll, a claim).
  void releaseAndEnd();

 private:
  friend class updateAdmissionGate;
  admission(base::Context ctx, base::ScopedCancel cancel, base::AfterDoneRegistration onClose,
            updateAdmissionGate* gate)
      : ctx_(std::move(ctx)), cancel_(std::move(cancel)), onClose_(onClose), gate_(gate) {}

  base::Context ctx_ = base::Context::Background();
  base::ScopedCancel cancel_;  // Empty once taken.
  base::AfterDoneRegistration onClose_;
  updateAdmissionGate* gate_ = nullptr;  // Null once released.
};

// Safe from any thread. Admissions must be released before the gate is destroyed.
class updateAdmissionGate {
 public:
  updateAdmissionGate();
  updateAdmissionGate(const updateAdmissionGate&) = delete;
  updateAdmissionGate& operator=(const updateAdmissionGate&) = delete;

  // Admits one operation under ctx; ErrUpdateAdmissionClosed once the gate is closed.
  base::Result<admission> admit(const base::Context& ctx);
  // Closes the gate for the transition (for good) and cancels every admitted context.
  // Returns the signal that fires when no admission is held any more. Closing again
  // for the same transition returns that signal again; for another transition, or
  // with an empty id, it fails.
  base::Result<std::shared_ptr<const base::Signal>> close(std::string_view transitionID);
  bool isClosed() const;
  // (closed, the transition that closed it).
  std::pair<bool, std::string> state() const;
  // Runs fn under the gate's lock when the gate is open and returns its answer; false
  // without calling fn when it is closed. fn must not block or call into the gate.
  bool whileOpen(const std::function<bool()>& fn);

 private:
  friend class admission;
  void releaseOne();

  mutable std::mutex mu_;
  bool closed_ = false;
  std::string transitionID_;
  base::Context ctx_ = base::Context::Background();
  base::ScopedCancel cancel_;  // Set in the constructor; Cancel is safe from any thread.
  std::int64_t inFlight_ = 0;
  std::shared_ptr<base::Signal> idle_;
};

}  // namespace workerapp
