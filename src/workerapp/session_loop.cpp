// The seam to the session loop: one thread per live session, owned by the runtime.
#include <optional>

#include "base/chan.h"
#include "base/select.h"
#include "workerapp/runtime.h"
#include "workercore/backend.h"
#include "workercore/result.h"
#include "workercore/session.h"

namespace workerapp {
namespace {

std::string outcomeOf(const std::string& status) {
  if (status == "error") return "failed";
  if (status == "stopped") return "cancelled";
  return "succeeded";
}

bool endsSession(const std::string& status) { return status == "stopped" || status == "error"; }

}  // namespace

void Runtime::startSessionLoop(const std::string& sessionID, std::shared_ptr<activeSession> record,
                               claimedBatch batch) {
  sessionLoops_.Start(
      [this, sessionID, record = std::move(record), batch = std::move(batch)]() mutable {
        sessionLoop(sessionID, record, std::move(batch));
        record->done.Fire();
      });
}

// TODO: the full loop (publishing and staging events, turn reports and commits,
// control items, boundary batches, update interruption) belongs to the next issue.
// This stand-in keeps the seam's contract: it is the only reader of the session's
// results, settles the current batch at each turn end, and ends with the session.
void Runtime::sessionLoop(const std::string& sessionID,
                          const std::shared_ptr<activeSession>& record, claimedBatch batch) {
  std::optional<claimedBatch> current;
  if (!batch.commands.empty()) current = std::move(batch);
  auto results = record->session->Results();
  auto finishCurrent = [&](const std::string& outcome) {
    if (!current) return;
    for (workercore::ExecutionHandle& execution : current->executions)
      (void)backend_.Finish(loopsCtx_, execution, outcome);  // Journaled and replayed.
    current.reset();
  };
  for (;;) {
    std::optional<workercore::Result> result;
    base::RecvCase<workercore::Result> resultCase(results, &result);
    base::SignalCase lostCase(record->authLock);
    base::DoneCase abandonCase(loopsCtx_);
    auto fired = base::Select(resultCase, lostCase, abandonCase);
    if (!fired || *fired != 0) break;
    if (!result) {  // The agent's result stream ended without a turn end.
      finishCurrent("failed");
      break;
    }
    if (result->Event) continue;
    finishCurrent(outcomeOf(result->Status));
    setBusy(sessionID, record, false);
    if (endsSession(result->Status)) break;
  }
  if (record->accountAuthLost()) {
    // The closing side took the session out and settled what was queued.
    cancelBatchForAccountAuth(record, current ? &*current : nullptr, 0,
                              current ? current->executions.size() : 0, 0);
    return;
  }
  std::vector<claimedBatch> queued = record->closeControl(/*authenticationLost=*/false);
  finishPendingBatches(queued, "cancelled");
  finishCurrent("failed");
  if (removeSession(sessionID, record)) (void)record->closeSession();
}

}  // namespace workerapp
