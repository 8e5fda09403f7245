/*
 * Keeps per-handoff and per-session records behind one mutex. The test stores handoff workers and
 * session owners; the routes read them and append credential request bodies. A later put for the
 * same id replaces the earlier one, while request bodies accumulate per handoff in arrival order.
 */
#include "support/fake_backend/handoff_state.h"

#include "support/fake_backend/json_members.h"

namespace fakebackend {

void HandoffState::PutHandoff(const std::string& handoffID, const std::string& workerID) {
  std::lock_guard lock(mu_);
  workers_[handoffID] = workerID;
}

std::optional<std::string> HandoffState::HandoffWorker(const std::string& handoffID) const {
  std::lock_guard lock(mu_);
  auto found = workers_.find(handoffID);
  if (found == workers_.end()) return std::nullopt;
  return found->second;
}

void HandoffState::RecordCredentialRequest(const std::string& handoffID, const std::string& body) {
  // Parsing happens before taking the lock. A body that is not a JSON object is stored as null, so
  // the requests keep their count and order.
  std::optional<nlohmann::json> parsed = ParseObject(body);
  std::lock_guard lock(mu_);
  requests_[handoffID].push_back(parsed.value_or(nullptr));
}

std::vector<nlohmann::json> HandoffState::CredentialRequests(const std::string& handoffID) const {
  std::lock_guard lock(mu_);
  auto found = requests_.find(handoffID);
  // An unknown handoff gives an empty list rather than an error.
  if (found == requests_.end()) return {};
  return found->second;
}

void HandoffState::PutSessionOwner(const std::string& sessionID, const std::string& workerID,
                                   const std::string& runtimeID, std::int64_t routeGeneration,
                                   const std::string& activeBoundaryID) {
  std::lock_guard lock(mu_);
  // The reply object is built here, so SessionOwner returns it unchanged. The boundary id is ""
  // unless one is given.
  sessionOwners_[sessionID] = {{"session_id", sessionID},
                               {"worker_id", workerID},
                               {"runtime_id", runtimeID},
                               {"route_generation", routeGeneration},
                               {"active_boundary_id", activeBoundaryID}};
}

std::optional<nlohmann::json> HandoffState::SessionOwner(const std::string& sessionID) const {
  std::lock_guard lock(mu_);
  auto found = sessionOwners_.find(sessionID);
  if (found == sessionOwners_.end()) return std::nullopt;
  return found->second;
}

}  // namespace fakebackend
