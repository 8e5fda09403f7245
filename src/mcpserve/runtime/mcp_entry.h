// This executable's MCP server entry, as every agent configuration file carries it in its
// own format: a name per profile, the command that starts `mcp-serve`, and the environment
// it is started with.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mcpserve {

struct mcpServerEntry {
  std::string Name;                                // "quorbel", or "quorbel-<profile>".
  std::string Command;                             // This executable's absolute path.
  std::vector<std::string> Arguments;              // {"mcp-serve"}.
  std::map<std::string, std::string> Environment;  // Empty: none is written.
};

// The running executable's path as the system reports it (the program's name as started
// when it cannot), and {"mcp-serve"}.
std::pair<std::string, std::vector<std::string>> mcpCommand();

// The entry for the target under the profile: QUORBEL_PROFILE unless the profile is
// "prod"; for targets other than "grok" and "devin" (whose files are shared by every
// session of the user) also the session and agent ids of QUORBEL_SESSION_ID and
// QUORBEL_AGENT_ID, each under its two names, when set. Never a session capability.
mcpServerEntry mcpEntryFor(std::string_view target, std::string_view profile);

}  // namespace mcpserve
