/*
 * Resolves where a workspace's settings JSON lives, then reads or rewrites it. readProjectSettings
 * loads the object through readJSONObject and adds empty "apis" and "skills" lists.
 * writeProjectSettingStrict reads that same object, replaces one key with a deduplicated list and
 * writes the whole object back to the same path.
 */
#include "mcpserve/runtime/project_settings.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/system/environment.h"
#include "base/system/path.h"
#include "mcpserve/backend/identity.h"
#include "mcpserve/files/guarded_files.h"
#include "mcpserve/runtime/runtime_layout.h"

namespace mcpserve {
namespace {

// The keys readProjectSettings fills with [] when absent; every other key passes through
// untouched.
constexpr std::string_view kListKeys[] = {"apis", "skills"};

// Takes the first non-empty of QUORBEL_DATA_HOME as given, XDG_DATA_HOME/quorbel, then
// <home>/.local/share/quorbel. With no known home, the last becomes the relative
// .local/share/quorbel.
std::string dataHome() {
  if (std::string given = trimmedEnvironment("QUORBEL_DATA_HOME"); !given.empty()) return given;
  if (std::string xdg = trimmedEnvironment("XDG_DATA_HOME"); !xdg.empty())
    return base::JoinPath({xdg, "quorbel"});
  return base::JoinPath({base::UserHomeDir().value_or(""), ".local", "share", "quorbel"});
}

// Keeps the first of each repeated value in its place, so {"a","b","a"} gives {"a","b"}. The cost
// is quadratic in the list's length.
std::vector<std::string> withoutDuplicates(const std::vector<std::string>& values) {
  std::vector<std::string> kept;
  for (const std::string& value : values)
    if (std::find(kept.begin(), kept.end(), value) == kept.end()) kept.push_back(value);
  return kept;
}

}  // namespace

std::string projectSettingsPath(std::string_view workDir, ProjectLocal local) {
  if (local == ProjectLocal::Yes) return base::JoinPath({workDir, ".quorbel", "settings.json"});
  std::string profile = trimmedEnvironment("QUORBEL_PROFILE");
  if (profile.empty()) profile = "prod";
  return base::JoinPath(
      {dataHome(), profile, "workspaces", "workspace-" + workspaceHash(workDir), "settings.json"});
}

base::Result<nlohmann::json> readProjectSettings(std::string_view workDir, ProjectLocal local) {
  nlohmann::json settings = TRY(readJSONObject(projectSettingsPath(workDir, local)));
  for (std::string_view key : kListKeys) {
    // This tests for presence, not for null, so a key that is present with a null value stays
    // null.
    if (!settings.contains(key)) settings[std::string(key)] = nlohmann::json::array();
  }
  return settings;
}

base::Result<nlohmann::json> writeProjectSettingStrict(std::string_view workDir,
                                                       std::string_view key,
                                                       const std::vector<std::string>& values,
                                                       ProjectLocal local) {
  nlohmann::json settings = TRY(readProjectSettings(workDir, local));
  // Only this key is replaced; every other key read from the file is written back as it was.
  settings[std::string(key)] = withoutDuplicates(values);
  TRY(writeJSONFile(projectSettingsPath(workDir, local), settings));
  return settings;
}

}  // namespace mcpserve
