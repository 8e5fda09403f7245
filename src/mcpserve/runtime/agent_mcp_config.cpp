/*
 * Installs this server's MCP entry into a supported agent's configuration. installMCP checks the
 * target and, where needed, the home folder, builds the entry, and ensures the runtime plugin.
 * writeEntry then picks the format by target: grok goes to the TOML writer, and opencode gets a
 * freshly built document. Every other target has its JSON object read, its mcpServers member set,
 * and the object written back; claude and cursor-agent also get a copy inside the plugin folder,
 * and devin gets its agent-config.json. The target is marked installed only after all of these
 * writes succeed.
 */
#include "mcpserve/runtime/agent_mcp_config.h"

#include <nlohmann/json.hpp>

#include "base/sprintf.h"
#include "base/system/path.h"
#include "base/text/strings.h"
#include "mcpserve/files/guarded_files.h"
#include "mcpserve/files/safe_write.h"
#include "mcpserve/runtime/mcp_entry.h"
#include "mcpserve/runtime/mcp_toml.h"
#include "mcpserve/runtime/runtime_layout.h"
#include "mcpserve/runtime/runtime_plugin.h"

namespace mcpserve {
namespace {

using nlohmann::json;

constexpr const char* kOpenCodeSchema = "https://opencode.ai/config.json";

json environmentObject(const mcpServerEntry& entry) {
  json environment = json::object();
  for (const auto& [name, value] : entry.Environment) environment[name] = value;
  return environment;
}

// OpenCode takes the command and its arguments as one array, for example ["/path/to/exe",
// "mcp-serve"]. The file is replaced whole, so nothing else it held is kept.
base::Error writeOpenCodeConfig(const std::string& path, const mcpServerEntry& entry) {
  json command = json::array({entry.Command});
  for (const std::string& argument : entry.Arguments) command.push_back(argument);
  json server{{"type", "local"}, {"command", command}, {"enabled", true}};
  if (!entry.Environment.empty()) server["environment"] = environmentObject(entry);
  return writeJSONFile(path, json{{"$schema", kOpenCodeSchema}, {"mcp", {{entry.Name, server}}}});
}

// The document with this server set in "mcpServers", everything else kept.
base::Result<json> withServerEntry(const std::string& path, std::string_view target,
                                   const mcpServerEntry& entry) {
  json document = TRY(readJSONObject(path));
  auto servers = document.find("mcpServers");
  // The failure comes before any write, so the user's file is left as it was.
  if (servers != document.end() && !servers->is_object())
    return base::Fail(base::Errorf("parse JSON config %s: mcpServers must be an object", path));
  json server{{"command", entry.Command}, {"args", entry.Arguments}};
  if (target == "devin") server["transport"] = "stdio";
  if (!entry.Environment.empty()) server["env"] = environmentObject(entry);
  // operator[] creates mcpServers when it is absent and replaces any entry of the same name,
  // leaving other servers untouched.
  document["mcpServers"][entry.Name] = std::move(server);
  return document;
}

// devin reads its instructions from T/agent-config.json: the Skill catalogue, when there
// is one.
base::Error writeDevinAgentConfig(const RuntimeLayout& layout) {
  std::optional<std::string> catalogue =
      TRY(readSafeFile(layout.skillCatalogPath("devin"), kGuardedFileLimit));
  json instructions = json::array();
  // An absent or blank catalogue gives an empty instructions array, and the file is still written.
  if (catalogue && !base::TrimSpace(*catalogue).empty()) instructions.push_back(*catalogue);
  return writeJSONFile(base::JoinPath({layout.targetRoot("devin"), "agent-config.json"}),
                       json{{"system_instructions", instructions}});
}

base::Error writeEntry(const RuntimeLayout& layout, std::string_view target,
                       const std::string& path, const mcpServerEntry& entry) {
  if (target == "grok")
    return writeMCPToml(path, entry.Name, entry.Command, entry.Arguments, entry.Environment);
  if (target == "opencode") return writeOpenCodeConfig(path, entry);
  json document = TRY(withServerEntry(path, target, entry));
  TRY(writeJSONFile(path, document));
  // The copy is the whole document, including any other servers the user's file already listed.
  if (target == "claude" || target == "cursor-agent")
    TRY(writeJSONFile(base::JoinPath({layout.targetRoot(target), "plugin", ".mcp.json"}),
                      document));
  if (target == "devin") TRY(writeDevinAgentConfig(layout));
  return nullptr;
}

}  // namespace

base::Result<std::string> installMCP(const RuntimeLayout& layout, std::string_view target) {
  if (!supportedAgentTarget(target))
    return base::Fail(base::Errorf("unsupported agent target %q", target));
  // The configuration files of these two targets live under the home folder, so without one there
  // is nowhere to write.
  if ((target == "grok" || target == "devin") && layout.home().empty())
    return base::Fail(base::New("home folder is unknown"));
  mcpServerEntry entry = mcpEntryFor(target, layout.profile());
  TRY(ensureRuntimePlugin(layout, target));
  std::string path = layout.mcpConfigPath(target);
  TRY(writeEntry(layout, target, path, entry));
  // Marking comes last, so a target whose writes failed is never recorded as installed. Its
  // failure is wrapped with the path of the configuration just written.
  if (base::Error err = markRuntimeInstalled(layout, target, layout.profile()))
    return base::Fail(base::Errorf("mark %s installed: %w", path, err));
  return path;
}

}  // namespace mcpserve
