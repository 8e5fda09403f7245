// The registry of live sessions and the closing of sessions when the runtime stops or
// the account authentication is lost.
#include <algorithm>

#include "base/context.h"
#include "workerapp/runtime.h"
#include "workercore/backend.h"
#include "workercore/session.h"

namespace workerapp {

std::vector<std::string> Runtime::liveSessionIDs() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> ids;
  for (const auto& [id, record] : sessions_) ids.push_back(id);
  return ids;  // The map keeps them in ascending byte order.
}

std::shared_ptr<activeSession> Runtime::lookupSession(const std::string& sessionID) const {
  std::lock_guard lock(mu_);
  auto found = sessions_.find(sessionID);
  if (found == sessions_.end()) return nullptr;
  return found->second;
}

void Runtime::setBusy(const std::string& sessionID, const std::shared_ptr<activeSession>& record,
                      bool flag) {
  std::lock_guard lock(mu_);
  auto found = sessions_.find(sessionID);
  if (found != sessions_.end() && found->second == record) record->busy = flag;
}

bool Runtime::removeSession(const std::string& sessionID,
                            const std::shared_ptr<activeSession>& record) {
  std::lock_guard lock(mu_);
  auto found = sessions_.find(sessionID);
  if (found == sessions_.end() || found->second != record) return false;
  sessions_.erase(found);
  return true;
}

std::pair<std::vector<std::string>, std::vector<std::string>> Runtime::pollSessionIDs() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> live;
  for (const auto& [id, record] : sessions_) live.push_back(id);
  std::vector<std::string> claimed;
  if (mode_ == "draining") claimed = live;
  return {live, claimed};
}

void Runtime::closeSessions() {
  std::map<std::string, std::shared_ptr<activeSession>> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(sessions_);
  }
  for (auto& [id, record] : taken) {
    // Failures change nothing: the runtime is letting the sessions go either way.
    (void)record->session->Stop(base::Context::Background());
    (void)record->closeSession();
  }
}

void Runtime::closeSessionsThroughAuthGeneration(std::uint64_t generation) {
  std::vector<std::shared_ptr<activeSession>> taken;
  {
    std::lock_guard lock(mu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (it->second->authGeneration > generation) {
        ++it;
        continue;
      }
      taken.push_back(it->second);
      it = sessions_.erase(it);
    }
  }
  for (const auto& record : taken) {
    std::vector<claimedBatch> queued = record->closeControl(/*authenticationLost=*/true);
    (void)record->stopForAccountAuth();  // Queued inputs never reached the agent.
    for (claimedBatch& batch : queued) finishBatchForAccountAuth(&batch, 0, 0, 0, nullptr);
  }
}

void Runtime::cancelBatchForAccountAuth(const std::shared_ptr<activeSession>& record,
                                        claimedBatch* batch, std::size_t first,
                                        std::size_t unknownEnd, std::size_t boundaryEnd) {
  if (!record) {
    finishBatchForAccountAuth(batch, first, unknownEnd, boundaryEnd, nullptr);
    return;
  }
  std::vector<claimedBatch> queued = record->closeControl(/*authenticationLost=*/true);
  if (batch != nullptr && !batch->commands.empty())
    removeSession(batch->commands.front().SessionID, record);
  base::Error stopFailure = record->stopForAccountAuth();
  finishBatchForAccountAuth(batch, first, unknownEnd, boundaryEnd, stopFailure);
  for (claimedBatch& other : queued) finishBatchForAccountAuth(&other, 0, 0, 0, nullptr);
}

void Runtime::finishBatchForAccountAuth(claimedBatch* batch, std::size_t first,
                                        std::size_t unknownEnd, std::size_t boundaryEnd,
                                        const base::Error& stopFailure) {
  if (batch == nullptr) return;
  const base::Context never = base::Context::Background();
  // Settlement failures are journaled and replayed by the backend client.
  for (std::size_t i = first; i < batch->executions.size(); ++i) {
    workercore::ExecutionHandle& execution = batch->executions[i];
    if (i < unknownEnd && stopFailure) {
      (void)backend_.RecoverUnknown(never, execution);  // The agent may still work on it.
      continue;
    }
    if (i < boundaryEnd && i < batch->receipts.size() && i < batch->commands.size() &&
        !batch->receipts[i].ID.empty()) {
      const workercore::Command& command = batch->commands[i];
      (void)backend_.FinishBoundary(never, command.SessionID, command.BoundaryID, command,
                                    batch->receipts[i], "interrupted");
    }
    (void)backend_.Finish(never, execution, "cancelled");
  }
}

void Runtime::finishPendingBatches(std::vector<claimedBatch>& batches, const std::string& outcome) {
  const base::Context never = base::Context::Background();
  for (claimedBatch& batch : batches) {
    std::string batchOutcome = batch.isBoundary() ? "cancelled" : outcome;
    for (workercore::ExecutionHandle& execution : batch.executions)
      (void)backend_.Finish(never, execution, batchOutcome);
  }
}

}  // namespace workerapp
