// Terminal commits the worker was killed over: the backend held the commit, so the
// worker never learnt its answer, and only its journal can tell a later life it left.
#include <signal.h>

#include <algorithm>
#include <string>

#include "soak/soak_checker.h"

namespace soak {

void InvariantChecker::HeldCommitsSentAgain(const std::vector<WorkerLife>& lives) const {
  const std::vector<fakebackend::RecordedRequest> requests = backend_.Log().All();
  for (const fakebackend::FaultHit& hit : backend_.Faults().Hits()) {
    if (hit.Applied.Kind != fakebackend::FaultKind::Delay ||
        !hit.Path.ends_with("/terminal-commit"))
      continue;
    for (const WorkerLife& life : lives) {
      // The life that sent it, killed while the backend held it.
      if (life.Signal != SIGKILL || life.Started > hit.At || !life.Signalled ||
          *life.Signalled < hit.At || *life.Signalled >= hit.At + hit.Applied.Delay)
        continue;
      const base::Time killed = *life.Signalled;
      if (std::any_of(requests.begin(), requests.end(), [&](const auto& request) {
            return request.Path == hit.Path && request.ReceivedAt > killed;
          }))
        continue;
      report_("the terminal commit " + hit.Path +
              " that the backend held when the worker was killed was never sent again: the "
              "worker had not journalled it before it left");
    }
  }
}

}  // namespace soak
