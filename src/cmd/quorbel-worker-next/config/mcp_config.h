// Where `mcp-serve` finds its backend and account token: "config.json" in the account's
// configuration folder, overridden by the environment, with a built-in endpoint per
// profile when nothing names one.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace cmd {

struct mcpLocalConfig {
  std::string APIURL;  // "api_url"
  std::string Token;   // "token"

  static base::Result<mcpLocalConfig> FromJSON(const nlohmann::json& value);
};

// The built-in backends, used when neither config.json nor QUORBEL_API_URL names one.
inline constexpr const char* kProductionBackendURL = "https://api.quorbel.com";
inline constexpr const char* kDevelopmentBackendURL = "https://api.dev.quorbel.com";

// QUORBEL_HOME exactly as set, when not empty; otherwise ".quorbel" in the user's home
// folder, or ".quorbel-<profile>" for a QUORBEL_PROFILE (trimmed) other than "" and
// "prod". Fails when the home folder is unknown.
base::Result<std::string> mcpConfigDirectory();

// The file's bytes. Fails unchanged when it cannot be inspected (absence included; a
// symbolic link is not followed), with "MCP config must be a regular file" or "MCP config
// exceeds 1 MiB".
base::Result<std::string> readMCPConfigFile(const std::string& path);

// The configuration: config.json (a missing one reads as empty; a damaged one fails,
// "decode MCP config: ..." when it is not the expected JSON), then QUORBEL_API_URL
// (trimmed) and QUORBEL_TOKEN (exact) when not empty, then the URL trimmed without trailing
// "/", or the built-in endpoint of the profile ("dev": development) when empty.
base::Result<mcpLocalConfig> loadMCPConfig();

}  // namespace cmd
