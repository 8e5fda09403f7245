// The tunnel configuration the backend gives for a reserved temporary URL, checked, and
// the frp client's configuration file made from it.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace mcpserve {

struct TunnelConfig {
  std::string Host;
  int Port = 0;
  std::string Subdomain;
  std::string Domain;
  std::string Token;
  int LocalPort = 0;
};

// The configuration's "server" ("<host>:<port>", split at the last ":"), "subdomain",
// "domain" and "token" (texts, or numbers in plain decimal) with the local port. Fails
// with "local_port must be between 1 and 65535", "the tunnel server configuration is
// invalid", "the tunnel server port is invalid", "the temporary URL subdomain is invalid"
// or "the tunnel configuration is incomplete".
base::Result<TunnelConfig> validateTemporaryURLConfig(const nlohmann::json& config, int localPort);

// The client's TOML configuration: server address and port, token authentication and
// one HTTP proxy for the subdomain to the local port; texts quoted with TOML's escapes.
std::string frpcConfigText(const TunnelConfig& config);

}  // namespace mcpserve
