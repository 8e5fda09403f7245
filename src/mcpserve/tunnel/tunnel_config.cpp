/*
 * Checks the tunnel configuration the backend sends for a reservation and turns it into the frp
 * client's TOML file. Each field is read as text and held to a small alphabet, and the server port
 * is parsed by hand. frpcConfigText only formats a TunnelConfig, and every text in it is quoted
 * through toml++'s formatter, so the values cannot break out of their TOML strings.
 */
#include "mcpserve/tunnel/tunnel_config.h"

#include <sstream>

#include <toml++/toml.h>
#include <nlohmann/json.hpp>

#include "base/json/writer.h"
#include "base/sprintf.h"

namespace mcpserve {
namespace {

// A missing key, or a value that is neither a string nor a number, gives the empty string. Every
// later check rejects that: a server with no colon fails, onlyOf fails on empty text, a subdomain
// needs at least 6 characters, and the token must not be empty.
std::string configText(const nlohmann::json& config, const char* key) {
  auto found = config.find(key);
  if (found == config.end()) return "";
  if (found->is_string()) return found->get<std::string>();
  if (found->is_number()) return base::json::FormatNumber(found->get<double>());
  return "";
}

// True only for non-empty text made of lower-case letters, digits, the given punctuation and, when
// upperCase is set, capitals.
bool onlyOf(std::string_view text, std::string_view punctuation, bool upperCase) {
  if (text.empty()) return false;
  for (char c : text) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                   (upperCase && c >= 'A' && c <= 'Z') ||
                   punctuation.find(c) != std::string_view::npos;
    if (!allowed) return false;
  }
  return true;
}

// A decimal port from 1 to 65535, digits only.
std::optional<int> parsePort(std::string_view text) {
  // Five digits at most keeps port * 10 well inside int; the largest such value, 99999, is then
  // turned away by the range check.
  if (text.empty() || text.size() > 5) return std::nullopt;
  int port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

std::string tomlString(const std::string& text) {
  std::ostringstream out;
  out << toml::toml_formatter{toml::value<std::string>(text), toml::format_flags::none};
  return out.str();
}

}  // namespace

base::Result<TunnelConfig> validateTemporaryURLConfig(const nlohmann::json& config, int localPort) {
  if (localPort < 1 || localPort > 65535)
    return base::Fail(base::New("local_port must be between 1 and 65535"));
  TunnelConfig tunnel;
  tunnel.LocalPort = localPort;
  std::string server = configText(config, "server");
  // The split is at the last colon, so a host may keep colons of its own: "a:b:7000" gives host
  // "a:b" and port 7000.
  std::size_t colon = server.rfind(':');
  if (colon == std::string::npos)
    return base::Fail(base::New("the tunnel server configuration is invalid"));
  tunnel.Host = server.substr(0, colon);
  if (!onlyOf(tunnel.Host, ".:-", /*upperCase=*/true))
    return base::Fail(base::New("the tunnel server configuration is invalid"));
  std::optional<int> port = parsePort(std::string_view(server).substr(colon + 1));
  if (!port) return base::Fail(base::New("the tunnel server port is invalid"));
  tunnel.Port = *port;
  tunnel.Subdomain = configText(config, "subdomain");
  // A subdomain is 6 to 63 lower-case letters and digits, with no hyphen or dot.
  if (tunnel.Subdomain.size() < 6 || tunnel.Subdomain.size() > 63 ||
      !onlyOf(tunnel.Subdomain, "", /*upperCase=*/false))
    return base::Fail(base::New("the temporary URL subdomain is invalid"));
  tunnel.Domain = configText(config, "domain");
  tunnel.Token = configText(config, "token");
  if (!onlyOf(tunnel.Domain, ".-", /*upperCase=*/false) || tunnel.Token.empty())
    return base::Fail(base::New("the tunnel configuration is incomplete"));
  return tunnel;
}

std::string frpcConfigText(const TunnelConfig& config) {
  // The subdomain serves both as the proxy's name and as the subdomain it requests.
  return base::Sprintf(
      "serverAddr = %s\nserverPort = %d\nauth.method = \"token\"\nauth.token = %s\n\n"
      "[[proxies]]\nname = %s\ntype = \"http\"\nlocalPort = %d\nsubdomain = %s\n",
      tomlString(config.Host), config.Port, tomlString(config.Token), tomlString(config.Subdomain),
      config.LocalPort, tomlString(config.Subdomain));
}

}  // namespace mcpserve
