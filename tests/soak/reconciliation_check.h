// The worker's part of a reconciliation, checked from what the fake backend received.
// An execution whose claim the worker declared unknown ("reconcile-claim-unknown") is
// the backend's to resolve; the worker observes it before each poll until it finds it
// resolved, and then forgets it, so that its later polls come without observing it.
// The soak's backend resolves a recovery once the worker has looked at it
// (fakebackend::ExecutionState::ResolveObservedRecoveries).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "soak/soak_checker.h"
#include "support/fake_backend/fake_backend_server.h"

namespace soak {

// Whether the backend accepted the worker's declaration that the execution's outcome
// is unknown, so that the execution is, or was, left to the backend's reconciliation.
bool LeftToReconciliation(const fakebackend::FakeExecution& execution);

class ReconciliationCheck {
 public:
  // The polls the worker must make after it last observed a resolved execution for the
  // check to hold that it forgot the execution: one more than the poll whose recovery
  // pass observed it.
  static constexpr std::size_t kPollsAfterTheLastObservation = 2;

  explicit ReconciliationCheck(fakebackend::FakeBackendServer& backend) : backend_(backend) {}

  // Whether every execution left to the backend's reconciliation was resolved there,
  // observed by the worker after its resolution, and then forgotten.
  bool Settled() const { return unsettled(base::Time::max()).empty(); }
  // Reports each that was not, with what it lacks, once the run is over: but for those
  // the worker asked for after the last of `lives` was told to end, which no life
  // after it could settle.
  void Check(const std::vector<WorkerLife>& lives, const AnomalyReport& report) const;

 private:
  // What each execution left to reconciliation, asked for before `until`, lacks, one
  // line each.
  std::vector<std::string> unsettled(base::Time until) const;
  // What the execution lacks, empty when nothing; `requests` in arrival order.
  std::string lacks(const fakebackend::FakeExecution& execution,
                    const std::vector<fakebackend::RecordedRequest>& requests) const;

  fakebackend::FakeBackendServer& backend_;
};

}  // namespace soak
