// What the fake backend knows of the user's side, as `mcp-serve` sees it: sessions and
// the native session ids that resolve to them, the sessions started on workers and the
// inputs sent to them, the sessions' user rules and checkpoints, the vault's secrets and
// the workers' work-graph relations.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fakebackend {

// Safe for the server's threads and the test's thread at once.
class UserState {
 public:
  // A session with the summary the listing shows (its "id" is set to `id`).
  void AddSession(const std::string& id, nlohmann::json summary = nlohmann::json::object());
  // Makes the native session id resolve to the session id.
  void MapNativeSession(const std::string& nativeID, const std::string& sessionID);
  // Pages of the session listing hold at most this many rows, fewer than asked for when
  // smaller; 0 (the start) gives the page size asked for.
  void SetSessionPageSize(std::size_t rows);

  std::optional<std::string> ResolveNative(const std::string& nativeID) const;
  // The summaries, in ascending order of id.
  std::vector<nlohmann::json> Sessions() const;
  // One page of the listing: {"sessions", "has_more", "cursor"}: the sessions of the
  // worker (all when "") whose id comes after `cursor`, at most `limit` (0: no bound).
  // "cursor" is the page's last id when more follow, else "".
  nlohmann::json ListSessions(const std::string& workerID, std::size_t limit,
                              const std::string& cursor) const;
  // A new session "started-<n>" on the worker, "starting", with the request's members
  // (the prompt and the relay's other fields) in its summary; gives the summary.
  nlohmann::json StartSession(const std::string& workerID, const nlohmann::json& request);
  // Records the body sent as input; false for an unknown session.
  bool AddInput(const std::string& sessionID, std::string body);
  std::vector<std::string> Inputs(const std::string& sessionID) const;
  // The lifecycle GET /me/sessions/{id}/state reports ("deleted", ...); a session
  // without one is unknown there.
  void SetLifecycle(const std::string& sessionID, std::string lifecycle);
  std::optional<std::string> Lifecycle(const std::string& sessionID) const;

  // The session's user rules, in the order recorded.
  void RecordRule(const std::string& sessionID, const std::string& rule);
  std::vector<std::string> Rules(const std::string& sessionID) const;

  void PutSecret(const std::string& ref, const std::string& value);
  // The secret's value for the session (recorded as used by it); nullopt when unknown.
  std::optional<std::string> UseSecret(const std::string& sessionID, const std::string& ref);
  // The refs the session used, in order.
  std::vector<std::string> UsedSecrets(const std::string& sessionID) const;

  // Keeps the checkpoint body unless its "client_checkpoint_id" was kept before (a
  // checkpoint sent again); false for such a repeat.
  bool AddCheckpoint(const std::string& sessionID, const nlohmann::json& body);
  std::vector<nlohmann::json> Checkpoints(const std::string& sessionID) const;

  // Registers an agent profile (POST /internal/v1/agent-profiles): one per worker and
  // "home_path", named "profile-<n>" with the body's members; gives {"profile", "created"}.
  nlohmann::json RegisterProfile(const nlohmann::json& body);
  // The registered profiles, in order of registration.
  std::vector<nlohmann::json> Profiles() const;
  // The bodies of POST /internal/v1/agent-profiles/refresh, in order.
  void AddProfileRefresh(nlohmann::json body);
  std::vector<nlohmann::json> ProfileRefreshes() const;

  // A relation of the worker's work graph (any object; "from" and "to" name sessions).
  void AddRelation(const std::string& workerID, nlohmann::json relation);
  std::vector<nlohmann::json> Relations(const std::string& workerID) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, nlohmann::json> sessions_;
  std::map<std::string, std::string> native_;
  std::map<std::string, std::vector<std::string>> inputs_;
  std::map<std::string, std::string> lifecycles_;
  std::map<std::string, std::vector<std::string>> rules_;
  std::map<std::string, std::string> secrets_;
  std::map<std::string, std::vector<std::string>> usedSecrets_;
  std::map<std::string, std::vector<nlohmann::json>> checkpoints_;
  std::set<std::string> checkpointIDs_;
  std::map<std::string, std::vector<nlohmann::json>> relations_;
  std::vector<nlohmann::json> profiles_;
  std::vector<nlohmann::json> profileRefreshes_;
  std::size_t pageSize_ = 0;
  int started_ = 0;
};

}  // namespace fakebackend
