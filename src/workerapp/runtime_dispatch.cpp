// Claiming and dispatching polled groups, profile refreshes, and the two ways the
// runtime is stopped from outside the poll: the backend refusing the worker and the
// account authentication being locked.
#include "base/chan.h"
#include "base/log.h"
#include "base/select.h"
#include "workerapp/admission_rejection.h"
#include "workerapp/errors.h"
#include "workerapp/runtime.h"
#include "workercore/backend.h"
#include "workercore/command.h"

namespace workerapp {

void Runtime::receiveAndDispatch(const base::Context& ctx,
                                 const std::vector<workercore::Command>& commands,
                                 std::uint64_t generation) {
  auto admitted = updateGate_.admit(ctx);
  if (!admitted) return;  // The update owns what happens next; the group stays unclaimed.
  auto handles = backend_.Receive(admitted->context(), workerIDValue(), commands);
  admitted->releaseAndEnd();
  if (!handles) {
    if (isWorkerAdmissionRejection(handles.error())) {
      stopForWorkerAdmissionRejection(handles.error());
      return;
    }
    base::Logf("quorbel-worker: receive command batch failed: %v", handles.error());
    return;
  }
  if (handles->size() != commands.size()) {
    base::Logf("quorbel-worker: receive command batch returned %d executions for %d commands",
               handles->size(), commands.size());
    return;
  }
  claimedBatch batch{.commands = commands,
                     .executions = std::move(*handles),
                     .receipts = {},
                     .activeIndex = 0,
                     .authGeneration = generation};
  if (accountAuthChanged(generation)) {
    cancelBatchForAccountAuth(nullptr, &batch, 0, 0, 0);
    return;
  }
  dispatch(ctx, std::move(batch));
}

void Runtime::dispatch(const base::Context& ctx, claimedBatch batch) {
  if (batch.commands.empty()) return;
  const std::string type = batch.commands.front().Type;
  if (type == "start") return start(ctx, std::move(batch));
  if (type == "input") return send(ctx, std::move(batch));
  if (type == "stop" || type == "recover_stop") return stop(ctx, batch.commands.front());
  if (type == "refresh_profiles") return refreshAgentProfiles(ctx, batch.commands.front());
  // Any other type was claimed with its group and is ignored without a report.
}

void Runtime::refreshAgentProfiles(const base::Context& ctx, const workercore::Command& command) {
  if (profileRefresh_ == nullptr) return;
  std::string workerID = workerIDValue();
  std::vector<std::string> profileIDs = command.ProfileIDs;
  profileRefreshes_.Start([this, ctx, workerID, profileIDs] {
    // One at a time, in the order they obtain the lock.
    std::lock_guard lock(profileRefreshMu_);
    if (base::Error err = profileRefresh_->RefreshAgentProfiles(ctx, workerID, profileIDs))
      base::Logf("quorbel-worker: refresh agent profiles failed: %v", err);
  });
}

void Runtime::stopForWorkerAdmissionRejection(const base::Error& rejection) {
  base::CancelCauseFunc terminal;
  base::CancelCauseFunc sessions;
  {
    std::lock_guard lock(mu_);
    terminal = terminalCancel_;
    sessions = sessionCancel_;
  }
  if (terminal) terminal(rejection);
  if (sessions) sessions(rejection);
}

void Runtime::stopSessionsOnAccountAuthLock(
    const base::Context& runCtx,
    const std::shared_ptr<base::Chan<workercore::AccountAuthLockSignal>>& events,
    const base::CancelCauseFunc& cancelRun) {
  for (;;) {
    std::optional<workercore::AccountAuthLockSignal> signal;
    base::RecvCase<workercore::AccountAuthLockSignal> lockCase(events, &signal);
    base::DoneCase doneCase(runCtx);
    auto fired = base::Select(lockCase, doneCase);
    if (!fired || *fired == 1 || !signal) return;  // Ended, or the queue was closed.
    closeSessionsThroughAuthGeneration(authEvents_->AccountAuthLockGeneration());
    if (authEvents_->AccountAuthState().Locked) {
      cancelRun(ErrWorkerAuthenticationFailed);
      return;
    }
  }
}

}  // namespace workerapp
