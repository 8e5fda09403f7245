// Writing this server's MCP entry into an agent's configuration, in the agent's own
// format: the "mcpServers" member of a JSON file, the OpenCode document, or grok's TOML.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace mcpserve {

class RuntimeLayout;

// For one of the seven targets: makes sure of its runtime plugin, writes the entry (into
// T/mcp.json, T/opencode.json, ~/.config/devin/config.json or ~/.grok/config.toml; for
// claude and cursor-agent the same document also into T/plugin/.mcp.json), for devin its
// T/agent-config.json from the Skill catalogue, and then T/installed. Gives the
// configuration file written. Fails with "parse JSON config <path>: mcpServers must be an
// object" (the file left as it was), "home folder is unknown" for grok and devin without
// a home, or the failure of a reader or writer; files written before a failure stay.
base::Result<std::string> installMCP(const RuntimeLayout& layout, std::string_view target);

}  // namespace mcpserve
