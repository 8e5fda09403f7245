// The registry of live sessions and the closing of sessions when the runtime stops or
// the account authentication is lost.
#include <algorithm>

#include "base/concurrency/context.h"
#include "workerapp/runtime.h"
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
  if (taken.empty()) return;
  // An agent that does not take its stop must not hold the shutdown: the stops share
  // the grace, and then each session's close stops its process group.
  auto [stopCtx, cancelStops] =
      base::Scoped(base::WithTimeout(loopsCtx_, options_.LoopShutdownGrace));
  for (auto& [id, record] : taken) {
    // Failures change nothing: the runtime is letting the sessions go either way.
    // The once-only stop, so that an agent a loop is stopping meanwhile is not stopped
    // a second time.
    (void)record->stopForAccountAuth(stopCtx);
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
  // The stops share the stop grace: the polling thread comes here too, and no agent may
  // hold it; each session's close ends what its stop did not.
  auto [stopCtx, cancelStops] = withinStopGrace(loopsCtx_);
  for (const auto& record : taken) {
    closedControl queued = record->closeControl(/*authenticationLost=*/true);
    (void)stopAndClose(record, stopCtx);  // Queued inputs never reached the agent.
    answerStops(loopsCtx_, queued.stops);
    for (claimedBatch& batch : queued.batches) finishBatchForAccountAuth(&batch, 0, 0, 0, nullptr);
  }
}

}  // namespace workerapp
