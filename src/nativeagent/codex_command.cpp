#include "nativeagent/codex_command.h"

#include <sstream>

#include <toml++/toml.h>

#include "base/sprintf.h"
#include "base/text/strings.h"

namespace nativeagent {
namespace {

// The agent environment variables the MCP server reads its identity from.
constexpr const char* kMCPEnvironment[] = {
    "QUORBEL_HOME",
    "QUORBEL_PROFILE",
    "QUORBEL_API_URL",
    "QUORBEL_SESSION_ID",
    "QUORBEL_RUNTIME_SESSION_ID",
    "QUORBEL_SESSION_CAPABILITY",
    "QUORBEL_RUNTIME_SESSION_CAPABILITY",
};

// TOML holds UTF-8 only; a path that is not would make the whole line unreadable.
base::Error checkUTF8(const std::vector<std::string>& texts) {
  for (const std::string& text : texts)
    if (base::DropInvalidUTF8(text).size() != text.size())
      return base::Errorf("encode MCP server entry: %q is not UTF-8", text);
  return nullptr;
}

// A TOML basic string: quotes, backslashes, control and non-ASCII characters
// escaped, so the entry stays on one line whatever the path holds.
std::string tomlString(const std::string& text) {
  std::ostringstream out;
  out << toml::toml_formatter{toml::value<std::string>(text), toml::format_flags::none};
  return out.str();
}

std::string tomlArray(std::vector<std::string>::const_iterator first,
                      std::vector<std::string>::const_iterator last) {
  std::string out = "[";
  for (auto it = first; it != last; ++it) out += (it == first ? "" : ", ") + tomlString(*it);
  return out + "]";
}

// The server entry as an inline table, its keys in name order.
base::Result<std::string> mcpServerEntry(const std::vector<std::string>& mcpCommand) {
  TRY(checkUTF8(mcpCommand));
  const std::vector<std::string> environment(std::begin(kMCPEnvironment),
                                             std::end(kMCPEnvironment));
  return "{ args = " + tomlArray(mcpCommand.begin() + 1, mcpCommand.end()) +
         ", command = " + tomlString(mcpCommand.front()) +
         ", enabled = true, env_vars = " + tomlArray(environment.begin(), environment.end()) + " }";
}

}  // namespace

base::Result<std::vector<std::string>> codexAppServerCommand(
    const std::vector<std::string>& codexCommand, const std::vector<std::string>& mcpCommand) {
  std::vector<std::string> command = codexCommand;
  if (command.empty()) command = {"codex", "app-server", "--enable", "code_mode_host"};
  if (mcpCommand.empty()) return command;
  std::string entry = TRY(mcpServerEntry(mcpCommand));
  command.push_back("-c");
  command.push_back("mcp_servers.quorbel=" + entry);
  return command;
}

}  // namespace nativeagent
