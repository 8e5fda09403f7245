// The stop escalation, the interrupt and the close of an owned process group.
#include <chrono>

#include "base/sprintf.h"
#include "velmorrow/internal/nativeproc/errors.h"
#include "velmorrow/internal/nativeproc/process.h"

namespace velmorrow::internal::nativeproc {
namespace {

constexpr auto kDefaultGrace = std::chrono::seconds(2);
constexpr auto kDefaultPoll = std::chrono::milliseconds(25);

struct escalationStep {
  StopStep Step;
  bool LeaderCheck;
};
constexpr escalationStep kEscalation[] = {
    {StopStep::Interrupt, true},
    {StopStep::Terminate, true},
    {StopStep::Kill, false},
};

}  // namespace

base::Error OwnedProcess::Interrupt() {
  std::lock_guard lock(stopMu_);
  return members_.SignalKnown(StopStep::Interrupt, /*leaderCheck=*/true);
}

base::Error OwnedProcess::Stop(std::chrono::nanoseconds grace) {
  return StopWithIdentity(LeaderIdentity(), grace, std::chrono::nanoseconds(0));
}

base::Error OwnedProcess::StopWithIdentity(const Identity& identity, std::chrono::nanoseconds grace,
                                           std::chrono::nanoseconds poll) {
  std::lock_guard lock(stopMu_);
  if (identity != LeaderIdentity()) return ErrIdentityMismatch;
  return stopLocked(grace, poll);
}

base::Error OwnedProcess::Close() {
  return CloseWithOptions(std::chrono::nanoseconds(0), std::chrono::nanoseconds(0));
}

base::Error OwnedProcess::CloseWithOptions(std::chrono::nanoseconds grace,
                                           std::chrono::nanoseconds poll) {
  {
    std::lock_guard lock(stopMu_);
    if (closed_) return nullptr;
    if (!done_.Fired()) {
      TRY(stopLocked(grace, poll));
      // The table may call a still-running leader gone (a wrong or reused start
      // time); waiting for it then would never end.
      if (!child_.Exited()) {
        return base::Errorf("%w: process still running after stop", ErrOwnershipUnconfirmed);
      }
      done_.Wait();
    }
    closed_ = true;
  }
  joinThreads();
  return nullptr;
}

base::Error OwnedProcess::stopLocked(std::chrono::nanoseconds grace,
                                     std::chrono::nanoseconds poll) {
  if (done_.Fired()) return nullptr;
  if (grace <= grace.zero()) grace = kDefaultGrace;
  if (poll <= poll.zero()) poll = kDefaultPoll;
  base::Error refreshed = members_.Refresh(/*strict=*/true);
  if (refreshed && !base::Is(refreshed, ErrIdentityMismatch)) return refreshed;
  return escalate(grace, poll);
}

base::Error OwnedProcess::escalate(std::chrono::nanoseconds grace, std::chrono::nanoseconds poll) {
  for (const escalationStep& step : kEscalation) {
    base::Error err = members_.SignalKnown(step.Step, step.LeaderCheck);
    if (base::Is(err, ErrIdentityMismatch)) {
      if (done_.WaitUntil(std::chrono::steady_clock::now() + grace)) return nullptr;
      return ErrIdentityMismatch;
    }
    if (err) return err;
    if (TRY(members_.WaitGone(grace, poll))) return awaitDone();
  }
  if (TRY(members_.Alive())) {
    return base::Errorf("%w: owned process tree remained alive after escalation",
                        ErrOwnershipUnconfirmed);
  }
  return awaitDone();
}

base::Error OwnedProcess::awaitDone() {
  // Only our own exited child is worth waiting for: the waiter then reaps it within
  // its drain deadline. Waiting for Done rather than the reap alone means a stop
  // that returns leaves Done fired. A leader the table called gone while it still
  // runs is left to the close, which reports it.
  if (child_.Exited()) done_.Wait();
  return nullptr;
}

}  // namespace velmorrow::internal::nativeproc
