// The MCP server entry that tells an agent to start this executable's MCP server.
#pragma once

#include <string>
#include <vector>

namespace nativeagent {

// {"mcpServers":{"quorbel":{"args":[...],"command":"..."}}}: the command's first
// element as "command", the rest (possibly none) as "args"; keys in byte order.
// `command` must not be empty.
std::string claudeMCPConfig(const std::vector<std::string>& command);

}  // namespace nativeagent
