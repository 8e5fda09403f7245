/*
 * Every inherited entry except OPENCODE_CONFIG_CONTENT passes through unchanged. The JSON objects
 * in those entries are merged into one config, which gains the model and a bash "ask" rule at top
 * level and for the build agent. That config is appended as a single entry, last.
 */
#include "velmorrow/opencode/acp/model_environment.h"

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/system/environment.h"

namespace velmorrow::opencode::acp {
namespace {

constexpr std::string_view kConfigVariable = "OPENCODE_CONFIG_CONTENT=";

// The permission object under `key`, a text one becoming {"*": text}, with shell
// commands left for the agent to ask about.
nlohmann::json askBeforeShell(const nlohmann::json& holder) {
  // A permission that is absent, or neither an object nor text, starts as an empty object.
  nlohmann::json permission = nlohmann::json::object();
  if (auto found = holder.find("permission"); found != holder.end()) {
    if (found->is_object()) permission = *found;
    if (found->is_string()) permission = {{"*", *found}};
  }
  // Replaces any inherited bash rule; the text "allow", for example, ends as {"*": "allow",
  // "bash": "ask"}.
  permission["bash"] = "ask";
  return permission;
}

nlohmann::json objectMember(const nlohmann::json& holder, std::string_view key) {
  auto found = holder.find(key);
  // A missing or non-object member reads as an empty object, so a non-object "agent" is replaced.
  return found != holder.end() && found->is_object() ? *found : nlohmann::json::object();
}

}  // namespace

base::Result<std::vector<std::string>> modelEnvironment(
    const std::optional<std::vector<std::string>>& environment, const std::string& model) {
  std::vector<std::string> inherited = environment ? *environment : base::ProcessEnvironment();
  std::vector<std::string> result;
  nlohmann::json config = nlohmann::json::object();
  for (std::string& entry : inherited) {
    if (!entry.starts_with(kConfigVariable)) {
      result.push_back(std::move(entry));
      continue;
    }
    std::string_view value = std::string_view(entry).substr(kConfigVariable.size());
    // An empty value is skipped as if the variable were unset.
    if (value.empty()) continue;
    base::Result<nlohmann::json> decoded = base::json::Parse(value);
    if (!decoded || !decoded->is_object()) {
      return base::Fail(base::New("opencode acp: OPENCODE_CONFIG_CONTENT is not valid JSON"));
    }
    // The merge is shallow: {"agent":{"a":1}} followed by {"agent":{"b":2}} leaves
    // {"agent":{"b":2}}.
    for (auto& [key, member] : decoded->items()) config[key] = member;
  }
  // Set after the merge, so the given model overrides any inherited one.
  config["model"] = model;
  config["permission"] = askBeforeShell(config);
  nlohmann::json agents = objectMember(config, "agent");
  nlohmann::json build = objectMember(agents, "build");
  build["permission"] = askBeforeShell(build);
  agents["build"] = std::move(build);
  config["agent"] = std::move(agents);
  result.push_back(std::string(kConfigVariable) + base::json::Encode(config));
  return result;
}

}  // namespace velmorrow::opencode::acp
