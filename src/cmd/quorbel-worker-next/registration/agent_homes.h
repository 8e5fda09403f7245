// The agents' configuration homes the worker advertises: the default Codex and
// `claude` folders of this user.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "workercore/agent_home.h"

namespace cmd {

using AgentHomes = std::map<std::string, std::vector<workercore::AgentHome>>;

// "codex" (CODEX_HOME trimmed, else ~/.codex) and "claude" (CLAUDE_CONFIG_DIR trimmed,
// else ~/.claude), each one default home named "default" with its absolute path,
// whether it is a directory and then its modification time (whole seconds). No map
// at all when the user's home folder is unknown or blank; a folder that cannot be
// made absolute is left out.
std::optional<AgentHomes> activeAgentHomes();

}  // namespace cmd
