// What the fake backend answers about workspaces: the resolution of GET
// /me/workspace/resolve and the files of each Skill.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace fakebackend {

// Safe for the server's threads and the test's thread at once.
class WorkspaceState {
 public:
  // The reply to every resolution; until set, resolutions get 404.
  void SetResolution(nlohmann::json resolution);
  std::optional<nlohmann::json> Resolution() const;
  // The Skill's own record, served by GET /skills/{id} as it is.
  void PutSkill(const std::string& skillID, nlohmann::json skill);
  std::optional<nlohmann::json> Skill(const std::string& skillID) const;
  // The Skill's {"path", "content"} objects, served as {"files": [...]}.
  void PutSkillFiles(const std::string& skillID, nlohmann::json files);
  std::optional<nlohmann::json> SkillFiles(const std::string& skillID) const;

 private:
  mutable std::mutex mu_;
  std::optional<nlohmann::json> resolution_;
  std::map<std::string, nlohmann::json> skills_;
  std::map<std::string, nlohmann::json> skillFiles_;
};

}  // namespace fakebackend
