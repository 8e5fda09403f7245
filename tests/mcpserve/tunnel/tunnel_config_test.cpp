// The checks of the backend's tunnel configuration and the frp client's configuration
// file made from it.
#include "mcpserve/tunnel/tunnel_config.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

json config(json server, json subdomain = "abc123", json domain = "t.example.com",
            json token = "tok") {
  return json{{"server", server}, {"subdomain", subdomain}, {"domain", domain}, {"token", token}};
}

struct ConfigCase {
  const char* name;
  json config;
  int localPort;
  const char* want;  // The failure's text; "" passes.
};

const ConfigCase kConfigCases[] = {
    {"HostAndPort", config("192.0.2.10:7000"), 3000, ""},
    {"IPv6SplitAtTheLastColon", config("::1:7000"), 3000, ""},
    {"PortZero", config("h:7000"), 0, "local_port must be between 1 and 65535"},
    {"PortTooHigh", config("h:7000"), 65536, "local_port must be between 1 and 65535"},
    {"NoColon", config("host"), 1, "the tunnel server configuration is invalid"},
    {"EmptyHost", config(":7000"), 1, "the tunnel server configuration is invalid"},
    {"HostWithSlash", config("h/x:7000"), 1, "the tunnel server configuration is invalid"},
    {"ServerMissing", config(nullptr), 1, "the tunnel server configuration is invalid"},
    {"ServerPortZero", config("h:0"), 1, "the tunnel server port is invalid"},
    {"ServerPortHigh", config("h:65536"), 1, "the tunnel server port is invalid"},
    {"ServerPortSigned", config("h:+80"), 1, "the tunnel server port is invalid"},
    {"ServerPortEmpty", config("h:"), 1, "the tunnel server port is invalid"},
    {"SubdomainFive", config("h:1", "abcde"), 1, "the temporary URL subdomain is invalid"},
    {"SubdomainCapitals", config("h:1", "Abcdef"), 1, "the temporary URL subdomain is invalid"},
    {"SubdomainSixty4", config("h:1", std::string(64, 'a')), 1,
     "the temporary URL subdomain is invalid"},
    {"SubdomainNumber", config("h:1", 1234567), 1, ""},
    {"DomainUpperCase", config("h:1", "abcdef", "T.example"), 1,
     "the tunnel configuration is incomplete"},
    {"DomainMissing", config("h:1", "abcdef", nullptr), 1,
     "the tunnel configuration is incomplete"},
    {"TokenEmpty", config("h:1", "abcdef", "d", ""), 1, "the tunnel configuration is incomplete"},
    {"TokenNotText", config("h:1", "abcdef", "d", true), 1,
     "the tunnel configuration is incomplete"},
};

class TunnelConfigTest : public testing::TestWithParam<ConfigCase> {};

TEST_P(TunnelConfigTest, Checked) {
  const ConfigCase& c = GetParam();
  auto checked = mcpserve::validateTemporaryURLConfig(c.config, c.localPort);
  EXPECT_EQ(checked ? "" : checked.error().message(), c.want);
}

INSTANTIATE_TEST_SUITE_P(Table, TunnelConfigTest, testing::ValuesIn(kConfigCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(TunnelConfigTest, FieldsAndTheClientsFile) {
  auto checked = mcpserve::validateTemporaryURLConfig(
      config("::1:7000", "abc123", "t.example.com", "to\"k\\en\n"), 3000);
  ASSERT_TRUE(checked) << checked.error().message();
  EXPECT_EQ(checked->Host, "::1");
  EXPECT_EQ(checked->Port, 7000);
  EXPECT_EQ(mcpserve::frpcConfigText(*checked),
            "serverAddr = \"::1\"\n"
            "serverPort = 7000\n"
            "auth.method = \"token\"\n"
            "auth.token = \"to\\\"k\\\\en\\n\"\n"
            "\n"
            "[[proxies]]\n"
            "name = \"abc123\"\n"
            "type = \"http\"\n"
            "localPort = 3000\n"
            "subdomain = \"abc123\"\n");
}

}  // namespace
