// Claiming and dispatching polled groups, profile refreshes, and the two ways the
// runtime is stopped from outside the poll: the backend refusing the worker and the
// account authentication being locked.
#include "base/concurrency/chan.h"
#include "base/concurrency/select.h"
#include "base/system/log.h"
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
  profileRefreshRequest request{ctx, workerIDValue(), command.ProfileIDs};
  {
    std::lock_guard lock(profileRefreshMu_);
    if (profileRefreshRunning_) {
      // One more refresh covers every command that comes while one runs: of the
      // profiles they all name, or of every profile (no ids) once they differ.
      if (queuedProfileRefresh_ && queuedProfileRefresh_->profileIDs != request.profileIDs)
        request.profileIDs.clear();
      queuedProfileRefresh_ = std::move(request);
      return;
    }
    profileRefreshRunning_ = true;
  }
  if (base::Error err =
          profileRefreshes_.Start([this, request] { runProfileRefreshes(request); })) {
    base::Logf("quorbel-worker: refresh agent profiles failed: %v", err);
    std::lock_guard lock(profileRefreshMu_);
    profileRefreshRunning_ = false;
  }
}

void Runtime::runProfileRefreshes(profileRefreshRequest request) {
  for (;;) {
    if (base::Error err = profileRefresh_->RefreshAgentProfiles(request.ctx, request.workerID,
                                                                request.profileIDs))
      base::Logf("quorbel-worker: refresh agent profiles failed: %v", err);
    std::lock_guard lock(profileRefreshMu_);
    if (!queuedProfileRefresh_) {
      profileRefreshRunning_ = false;
      return;
    }
    request = std::move(*queuedProfileRefresh_);
    queuedProfileRefresh_.reset();
  }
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
