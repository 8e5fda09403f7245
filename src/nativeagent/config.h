// How the entry point sets up the agent factory.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nativeagent {

struct Config {
  // The Codex command line; also run by the Codex catalogue probe.
  std::vector<std::string> CodexCommand;
  // The MCP server agents are told to start: this executable and "mcp-serve".
  std::vector<std::string> MCPCommand;
  // NAME=value entries, the agents' base environment (the worker-only variables
  // are removed from it); absent or empty: the worker's own environment.
  std::optional<std::vector<std::string>> Environment;
  // Tool name to program path; an empty or missing path means the driver's default.
  std::map<std::string, std::string> Executables;
};

}  // namespace nativeagent
