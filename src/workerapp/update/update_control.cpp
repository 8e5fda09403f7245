// The Manager's control operations: the runtime's drain state and its status, and the
// interruption for an update (update_interruption.cpp).
#include <nlohmann/json.hpp>

#include "base/text/strings.h"
#include "workerapp/runtime.h"
#include "workercore/backend_capabilities.h"

namespace workerapp {

// Empty when there is no runtime info or no runtime_id entry; the value is trimmed, so an
// all-blank id also comes back empty.
std::string Runtime::runtimeIDValue() const {
  if (!config_.RuntimeInfo) return "";
  auto found = config_.RuntimeInfo->find("runtime_id");
  if (found == config_.RuntimeInfo->end()) return "";
  return std::string(base::TrimSpace(found->second));
}

base::Result<nlohmann::json> Runtime::ControlContext(const base::Context& ctx,
                                                     std::string_view operation,
                                                     std::string_view transitionID,
                                                     std::string_view expectedRuntimeID) {
  const std::string runtimeID = runtimeIDValue();
  // An empty expected id is refused even when this runtime's id is empty too, so a runtime without
  // an id rejects every control operation.
  if (expectedRuntimeID.empty() || expectedRuntimeID != runtimeID)
    return base::Fail(base::New("control runtime identity mismatch"));
  // Dispatched before mu_ is taken, because the interruption takes that lock itself and then waits
  // on the session loops.
  if (operation == "interrupt_for_update") return interruptForUpdate(ctx, transitionID, runtimeID);
  std::unique_lock lock(mu_);
  nlohmann::json ids = nlohmann::json::array();
  std::int64_t busy = 0;
  for (const auto& [id, record] : sessions_) {  // The map keeps ascending byte order.
    ids.push_back(id);
    if (record->busy) ++busy;
  }
  if (operation == "status") {
    nlohmann::json reply = {{"runtime_id", runtimeID},
                            {"worker_id", workerID_},
                            {"draining", draining_},
                            {"active_session_ids", ids},
                            {"active_work_count", busy}};
    lock.unlock();  // The journal's facts are the backend client's, read without our lock.
    addLocalGateFacts(reply);
    return reply;
  }
  // In candidate mode, prepare only records the transition; otherwise it also starts draining and
  // remembers the id as the active drain.
  if (operation == "prepare_drain") {
    if (mode_ != "candidate") {
      draining_ = true;
      activeDrainTransitionID_ = std::string(transitionID);
    }
    drainTransitionID_ = std::string(transitionID);
    return nlohmann::json{{"prepared", true}, {"active_session_ids", ids}};
  }
  if (operation != "commit_drain" && operation != "abort_drain")
    return base::Fail(base::New("unknown control operation"));
  // Commit and abort must name the prepared transition; an empty or stale id changes nothing.
  if (transitionID.empty() || transitionID != drainTransitionID_)
    return base::Fail(base::New("stale drain transition"));
  if (operation == "abort_drain") {
    draining_ = false;
    drainTransitionID_.clear();
    activeDrainTransitionID_.clear();
    // Abort returns a draining runtime to active, while a candidate stays a candidate.
    if (mode_ == "draining") mode_ = "active";
    return nlohmann::json{{"aborted", true}};
  }
  commitDrainLocked(transitionID);
  return nlohmann::json{{"committed", true}, {"active_session_ids", ids}};
}

void Runtime::addLocalGateFacts(nlohmann::json& reply) {
  if (localGate_ == nullptr) return;
  const workercore::LocalGateStatus facts = localGate_->LocalGateFacts();
  reply["session_execution_legacy_receipts"] = facts.LegacyReceipts;
  reply["session_execution_recovery_backlog"] = facts.RecoveryBacklog;
  reply["session_execution_receipt_ledger_error"] = facts.LedgerError ? 1 : 0;
}

// Example: a candidate committing T becomes active and records T as its activation id; an active
// runtime committing its prepared drain id drains; committing an id equal to the activation id
// sets it active again; any other id drains.
void Runtime::commitDrainLocked(std::string_view transitionID) {
  // Repeating a commit repeats its effect: the prepared id is kept.
  if (mode_ == "candidate") {
    mode_ = "active";
    draining_ = false;
    activationTransitionID_ = std::string(transitionID);
    return;
  }
  if (transitionID == activeDrainTransitionID_) {
    mode_ = "draining";
    draining_ = true;
    return;
  }
  if (transitionID == activationTransitionID_) {
    mode_ = "active";
    draining_ = false;
    return;
  }
  mode_ = "draining";
  draining_ = true;
}

}  // namespace workerapp
