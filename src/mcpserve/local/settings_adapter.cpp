// The "project-settings" adapter: the workspace's chosen APIs and Skills, read and set in
// the settings file of the user's data folder (never the project-local one).
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcpserve/backend/backend.h"
#include "mcpserve/local/adapter_result.h"
#include "mcpserve/local/local_file_adapters.h"
#include "mcpserve/runtime/project_settings.h"

namespace mcpserve {
namespace {

// The input when it is a list holding only texts; nullopt for anything else.
std::optional<std::vector<std::string>> textList(const nlohmann::json& inputs,
                                                 std::string_view key) {
  auto found = inputs.find(key);
  if (found == inputs.end() || !found->is_array()) return std::nullopt;
  std::vector<std::string> values;
  for (const nlohmann::json& value : *found) {
    if (!value.is_string()) return std::nullopt;
    values.push_back(value.get<std::string>());
  }
  return values;
}

nlohmann::json setList(BackendHandler& handler, const nlohmann::json& inputs,
                       std::string_view inputKey, std::string_view settingsKey) {
  std::optional<std::vector<std::string>> values = textList(inputs, inputKey);
  if (!values) return adapterFailure(std::string(inputKey) + " must be an array of strings");
  return adapterResult(
      writeProjectSettingStrict(handler.workDir(), settingsKey, *values, ProjectLocal::No));
}

}  // namespace

nlohmann::json getProjectSettings(BackendHandler& handler, const base::Context&,
                                  const nlohmann::json&) {
  return adapterResult(readProjectSettings(handler.workDir(), ProjectLocal::No));
}

nlohmann::json setProjectAPIs(BackendHandler& handler, const base::Context&,
                              const nlohmann::json& inputs) {
  return setList(handler, inputs, "api_ids", "apis");
}

nlohmann::json setProjectSkills(BackendHandler& handler, const base::Context&,
                                const nlohmann::json& inputs) {
  return setList(handler, inputs, "skill_ids", "skills");
}

}  // namespace mcpserve
