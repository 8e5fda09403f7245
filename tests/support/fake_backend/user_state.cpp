#include "support/fake_backend/user_state.h"

namespace fakebackend {

void UserState::AddSession(const std::string& id, nlohmann::json summary) {
  summary["id"] = id;
  std::lock_guard lock(mu_);
  sessions_[id] = std::move(summary);
}

void UserState::MapNativeSession(const std::string& nativeID, const std::string& sessionID) {
  std::lock_guard lock(mu_);
  native_[nativeID] = sessionID;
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

bool UserState::AddInput(const std::string& sessionID, std::string body) {
  std::lock_guard lock(mu_);
  if (!sessions_.contains(sessionID)) return false;
  inputs_[sessionID].push_back(std::move(body));
  return true;
}

std::vector<std::string> UserState::Inputs(const std::string& sessionID) const {
  std::lock_guard lock(mu_);
  auto found = inputs_.find(sessionID);
  if (found == inputs_.end()) return {};
  return found->second;
}

}  // namespace fakebackend
