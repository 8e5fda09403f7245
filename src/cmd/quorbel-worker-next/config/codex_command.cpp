/*
 * Picks the agent's command line from the environment: a JSON list first, then a single executable
 * with fixed arguments, otherwise an empty list.
 */
#include "cmd/quorbel-worker-next/config/codex_command.h"

#include <nlohmann/json.hpp>

#include "base/json/reader.h"
#include "cmd/quorbel-worker-next/config/environment.h"

namespace cmd {
namespace {

std::vector<std::string> decodeCommand(const std::string& text) {
  auto value = base::json::Parse(text);
  // Bad JSON, or JSON that is not an array, gives an empty list, so codexCommand falls through to
  // the executable.
  if (!value || !value->is_array()) return {};
  std::vector<std::string> command;
  for (const nlohmann::json& element : *value) {
    if (element.is_null()) {  // A null element decodes as an empty text.
      command.emplace_back();
      continue;
    }
    // A single element that is neither text nor null rejects the whole list.
    if (!element.is_string()) return {};
    command.push_back(element.get<std::string>());
  }
  return command;
}

}  // namespace

std::vector<std::string> codexCommand() {
  if (std::string json = env("QUORBEL_CODEX_COMMAND_JSON", ""); !json.empty()) {
    std::vector<std::string> command = decodeCommand(json);
    // An empty list, "[]", also falls through.
    if (!command.empty()) return command;
  }
  std::string executable = env("QUORBEL_CODEX_EXECUTABLE", "");
  if (executable.empty()) return {};
  return {executable, "app-server", "--enable", "code_mode_host"};
}

}  // namespace cmd
