// The stop escalation, the interrupt and the close of an owned process group.
#include <algorithm>
#include <chrono>
#include <thread>

#include "base/sprintf.h"
#include "velmorrow/internal/nativeproc/errors.h"
#include "velmorrow/internal/nativeproc/process.h"

namespace velmorrow::internal::nativeproc {
namespace {

constexpr auto kDefaultGrace = std::chrono::seconds(2);
constexpr auto kDefaultPoll = std::chrono::milliseconds(25);
// How long a group that was killed, or whose members are gone, is given to be reaped.
// It cannot refuse, but a busy machine may take longer than a short grace to end and
// reap it; the wait ends as soon as it is done, so only a failure waits this long.
constexpr auto kSettle = std::chrono::seconds(5);

std::chrono::nanoseconds settling(std::chrono::nanoseconds grace) {
  return std::max<std::chrono::nanoseconds>(grace, kSettle);
}

base::Error errStillRunning() {
  return base::Errorf("%w: process still running after stop", ErrOwnershipUnconfirmed);
}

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
    // A stop that succeeds leaves Done fired.
    TRY(stopLocked(grace, poll));
    closed_ = true;
  }
  joinThreads();
  return nullptr;
}

base::Error OwnedProcess::stopLocked(std::chrono::nanoseconds grace,
                                     std::chrono::nanoseconds poll) {
  if (grace <= grace.zero()) grace = kDefaultGrace;
  if (poll <= poll.zero()) poll = kDefaultPoll;
  // What the group wrote before it ends is still read while the consumer takes it: a
  // signal ends a member blocked on its full pipe all the same, and once the group is
  // gone the readers end with what its pipes hold.
  if (done_.Fired()) {
    // The leader is reaped, but members it left in its group may run on: they are
    // stopped while one is left.
    if (!members_.OthersRecorded()) return nullptr;
    return TRY(members_.Alive()) ? escalate(grace, poll) : nullptr;
  }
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
    const auto wait = step.Step == StopStep::Kill ? settling(grace) : grace;
    if (TRY(members_.WaitGone(wait, poll))) return awaitDone(grace, poll);
  }
  if (!TRY(members_.Gone())) {
    return base::Errorf("%w: owned process tree remained alive after escalation",
                        ErrOwnershipUnconfirmed);
  }
  return awaitDone(grace, poll);
}

base::Error OwnedProcess::awaitDone(std::chrono::nanoseconds grace, std::chrono::nanoseconds poll) {
  // Only our own child is worth waiting for: the waiter reaps it once it has exited
  // and its output has drained. The table calls a leader gone as soon as it reads as
  // a zombie, which happens when its main thread ends while its other threads are
  // still ending, so the child's exit is awaited too. A leader the table called gone
  // while it still runs (a wrong or reused start time) would never exit or fire Done,
  // and neither would one whose output something unseen keeps open past the drain
  // deadline; both are reported once the bound passes, and the group stays owned for
  // a later stop.
  auto bound = std::chrono::steady_clock::now() + drainDeadline_ + settling(grace);
  while (!child_.Exited()) {
    if (std::chrono::steady_clock::now() >= bound) return errStillRunning();
    std::this_thread::sleep_for(poll);
  }
  if (done_.WaitUntil(bound)) return nullptr;
  return errStillRunning();
}

}  // namespace velmorrow::internal::nativeproc
