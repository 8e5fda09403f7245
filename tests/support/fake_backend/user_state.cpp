/*
 * Holds the fake backend's user-side records in memory: sessions, native-id mappings, inputs,
 * rules, secrets and their uses, checkpoints, profiles and work-graph relations. Tests seed these
 * records and inspect them, and the user routes read and change them. Every method holds mu_ for
 * its whole body, so each call is one atomic step across the server's threads and the test's
 * thread. Readers return copies that stay valid after the lock is released. sessions_ is an
 * ordered map keyed by id, which gives listings their ascending order and lets ListSessions resume
 * a page with upper_bound on the cursor.
 */
#include "support/fake_backend/user_state.h"

#include <concepts>

#include "support/fake_backend/json_members.h"

namespace fakebackend {
namespace {

// The key's list, or none. A template because the tables hold texts and JSON values alike.
template <std::copyable T>
std::vector<T> valuesOf(const std::map<std::string, std::vector<T>>& table,
                        const std::string& key) {
  // The lookup uses find rather than operator[], so a const reader never inserts an empty list for
  // an unknown key and simply returns {}.
  auto found = table.find(key);
  if (found == table.end()) return {};
  return found->second;
}

}  // namespace

void UserState::AddSession(const std::string& id, nlohmann::json summary) {
  // The id is written before the lock is taken, overriding any "id" already in the summary. Adding
  // the same id again replaces the earlier summary.
  summary["id"] = id;
  std::lock_guard lock(mu_);
  sessions_[id] = std::move(summary);
}

void UserState::MapNativeSession(const std::string& nativeID, const std::string& sessionID) {
  std::lock_guard lock(mu_);
  native_[nativeID] = sessionID;
}

void UserState::SetSessionPageSize(std::size_t rows) {
  std::lock_guard lock(mu_);
  pageSize_ = rows;
}

std::optional<std::string> UserState::ResolveNative(const std::string& nativeID) const {
  std::lock_guard lock(mu_);
  auto found = native_.find(nativeID);
  if (found == native_.end()) return std::nullopt;
  return found->second;
}

std::vector<nlohmann::json> UserState::Sessions() const {
  std::lock_guard lock(mu_);
  std::vector<nlohmann::json> sessions;
  for (const auto& [id, summary] : sessions_) sessions.push_back(summary);
  return sessions;
}

nlohmann::json UserState::ListSessions(const std::string& workerID, std::size_t limit,
                                       const std::string& cursor) const {
  std::lock_guard lock(mu_);
  // Works out the effective limit. For example, a page size of 2 with limit 5 gives 2, with limit
  // 0 also gives 2, and a page size of 5 with limit 2 keeps 2. A page size of 0 leaves the
  // caller's limit, where 0 means unbounded.
  if (pageSize_ > 0 && (limit == 0 || pageSize_ < limit)) limit = pageSize_;
  nlohmann::json page = nlohmann::json::array();
  bool more = false;
  // upper_bound starts strictly after the cursor, so the cursor's own session is not repeated. An
  // empty cursor starts at the first id.
  for (auto it = sessions_.upper_bound(cursor); it != sessions_.end(); ++it) {
    if (!workerID.empty() && TextMember(it->second, "worker_id") != workerID) continue;
    // `more` is set only when another matching row exists after a full page. For example, with
    // sessions a, b, c and limit 2 the first page is [a,b] with has_more true and cursor "b". The
    // next page, from cursor "b", is [c] with has_more false and cursor "".
    if (limit > 0 && page.size() == limit) {
      more = true;
      break;
    }
    page.push_back(it->second);
  }
  // `more` implies the page holds limit rows, with limit at least 1, so back() exists. Each stored
  // summary has a string "id" because AddSession and StartSession set it.
  std::string next = more ? page.back()["id"].get<std::string>() : "";
  return {{"sessions", page}, {"has_more", more}, {"cursor", next}};
}

nlohmann::json UserState::StartSession(const std::string& workerID, const nlohmann::json& request) {
  // A request that is not an object is replaced by an empty object. The request's own "id",
  // "worker_id" and "status" members are overwritten below.
  nlohmann::json summary = request.is_object() ? request : nlohmann::json::object();
  std::lock_guard lock(mu_);
  // The counter is incremented under the lock, giving "started-1", "started-2" and so on in call
  // order, with no id repeated within one UserState.
  std::string id = "started-" + std::to_string(++started_);
  summary["id"] = id;
  summary["worker_id"] = workerID;
  summary["status"] = "starting";
  sessions_[id] = summary;
  return summary;
}

bool UserState::AddInput(const std::string& sessionID, std::string body) {
  std::lock_guard lock(mu_);
  // Input for an unknown session is refused rather than stored under a new key.
  if (!sessions_.contains(sessionID)) return false;
  inputs_[sessionID].push_back(std::move(body));
  return true;
}

std::vector<std::string> UserState::Inputs(const std::string& sessionID) const {
  std::lock_guard lock(mu_);
  return valuesOf(inputs_, sessionID);
}

void UserState::RecordRule(const std::string& sessionID, const std::string& rule) {
  std::lock_guard lock(mu_);
  rules_[sessionID].push_back(rule);
}

std::vector<std::string> UserState::Rules(const std::string& sessionID) const {
  std::lock_guard lock(mu_);
  return valuesOf(rules_, sessionID);
}

void UserState::PutSecret(const std::string& ref, const std::string& value) {
  std::lock_guard lock(mu_);
  secrets_[ref] = value;
}

std::optional<std::string> UserState::UseSecret(const std::string& sessionID,
                                                const std::string& ref) {
  std::lock_guard lock(mu_);
  auto found = secrets_.find(ref);
  if (found == secrets_.end()) return std::nullopt;
  // Each successful use appends, so the same ref used twice appears twice, while a failed lookup
  // records nothing.
  usedSecrets_[sessionID].push_back(ref);
  return found->second;
}

std::vector<std::string> UserState::UsedSecrets(const std::string& sessionID) const {
  std::lock_guard lock(mu_);
  return valuesOf(usedSecrets_, sessionID);
}

bool UserState::AddCheckpoint(const std::string& sessionID, const nlohmann::json& body) {
  // An empty checkpoint id is never deduplicated, so every such body is kept. The id set is shared
  // by all sessions, so an id kept for one session is a repeat for any other.
  std::string id = TextMember(body, "client_checkpoint_id");
  std::lock_guard lock(mu_);
  if (!id.empty() && !checkpointIDs_.insert(id).second) return false;
  checkpoints_[sessionID].push_back(body);
  return true;
}

std::vector<nlohmann::json> UserState::Checkpoints(const std::string& sessionID) const {
  std::lock_guard lock(mu_);
  return valuesOf(checkpoints_, sessionID);
}

nlohmann::json UserState::RegisterProfile(const nlohmann::json& body) {
  std::lock_guard lock(mu_);
  // Matching is on the pair of worker_id and home_path, with a missing member compared as "". On a
  // match the stored profile comes back unchanged and the new body's other members are ignored.
  for (const nlohmann::json& profile : profiles_)
    if (profile.value("worker_id", "") == body.value("worker_id", "") &&
        profile.value("home_path", "") == body.value("home_path", ""))
      return {{"profile", profile}, {"created", false}};
  nlohmann::json profile = body;
  // Profiles are never removed, so numbering by count + 1 gives "profile-1", "profile-2" and so on
  // with no clash.
  profile["id"] = "profile-" + std::to_string(profiles_.size() + 1);
  profiles_.push_back(profile);
  return {{"profile", profile}, {"created", true}};
}

std::vector<nlohmann::json> UserState::Profiles() const {
  std::lock_guard lock(mu_);
  return profiles_;
}

void UserState::AddProfileRefresh(nlohmann::json body) {
  std::lock_guard lock(mu_);
  profileRefreshes_.push_back(std::move(body));
}

std::vector<nlohmann::json> UserState::ProfileRefreshes() const {
  std::lock_guard lock(mu_);
  return profileRefreshes_;
}

void UserState::AddRelation(const std::string& workerID, nlohmann::json relation) {
  std::lock_guard lock(mu_);
  relations_[workerID].push_back(std::move(relation));
}

std::vector<nlohmann::json> UserState::Relations(const std::string& workerID) const {
  std::lock_guard lock(mu_);
  return valuesOf(relations_, workerID);
}

void UserState::SetLifecycle(const std::string& sessionID, std::string lifecycle) {
  std::lock_guard lock(mu_);
  // A later lifecycle replaces the earlier one for the session.
  lifecycles_[sessionID] = std::move(lifecycle);
}

std::optional<std::string> UserState::Lifecycle(const std::string& sessionID) const {
  std::lock_guard lock(mu_);
  auto found = lifecycles_.find(sessionID);
  if (found == lifecycles_.end()) return std::nullopt;
  return found->second;
}

}  // namespace fakebackend
