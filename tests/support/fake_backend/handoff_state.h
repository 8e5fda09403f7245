// The fake backend's side of a runtime handoff: which worker each handoff stops, the
// reporting-credential requests it received, and the owners it reports for sessions
// (GET /worker/sessions/{sid}/state).
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fakebackend {

// Safe for the server's threads and the test's thread at once.
class HandoffState {
 public:
  // The handoff stops this worker: its reporting credential names it.
  void PutHandoff(const std::string& handoffID, const std::string& workerID);
  // The worker the handoff stops; nullopt for an unknown handoff.
  std::optional<std::string> HandoffWorker(const std::string& handoffID) const;
  // Keeps a reporting-credential request body (parsed; null when it is not JSON).
  void RecordCredentialRequest(const std::string& handoffID, const std::string& body);
  std::vector<nlohmann::json> CredentialRequests(const std::string& handoffID) const;

  // The owner answered for the session: {"session_id", "worker_id", "runtime_id",
  // "route_generation", "active_boundary_id"}.
  void PutSessionOwner(const std::string& sessionID, const std::string& workerID,
                       const std::string& runtimeID, std::int64_t routeGeneration,
                       const std::string& activeBoundaryID = "");
  std::optional<nlohmann::json> SessionOwner(const std::string& sessionID) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> workers_;  // By handoff id.
  std::map<std::string, std::vector<nlohmann::json>> requests_;
  std::map<std::string, nlohmann::json> sessionOwners_;
};

}  // namespace fakebackend
