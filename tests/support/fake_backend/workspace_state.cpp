/*
 * Stores the workspace answers under one mutex. Each getter returns a copy, and nullopt means
 * nothing was stored, which the routes turn into a 404. Storing the same skill id again replaces
 * the earlier value.
 */
#include "support/fake_backend/workspace_state.h"

namespace fakebackend {

void WorkspaceState::SetResolution(nlohmann::json resolution) {
  std::lock_guard lock(mu_);
  // There is no way to clear the resolution, so once it is set, resolves stop getting 404 for the
  // rest of the state's life.
  resolution_ = std::move(resolution);
}

std::optional<nlohmann::json> WorkspaceState::Resolution() const {
  std::lock_guard lock(mu_);
  return resolution_;
}

void WorkspaceState::PutSkill(const std::string& skillID, nlohmann::json skill) {
  std::lock_guard lock(mu_);
  skills_[skillID] = std::move(skill);
}

std::optional<nlohmann::json> WorkspaceState::Skill(const std::string& skillID) const {
  std::lock_guard lock(mu_);
  auto found = skills_.find(skillID);
  if (found == skills_.end()) return std::nullopt;
  return found->second;
}

void WorkspaceState::PutSkillFiles(const std::string& skillID, nlohmann::json files) {
  std::lock_guard lock(mu_);
  skillFiles_[skillID] = std::move(files);
}

std::optional<nlohmann::json> WorkspaceState::SkillFiles(const std::string& skillID) const {
  std::lock_guard lock(mu_);
  auto found = skillFiles_.find(skillID);
  if (found == skillFiles_.end()) return std::nullopt;
  return found->second;
}

}  // namespace fakebackend
