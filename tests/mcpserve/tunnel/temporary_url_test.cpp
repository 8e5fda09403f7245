// Temporary URLs: call_api's hand-off of a reservation to the tunnel starter, against the
// fake backend; and the tunnels themselves, run as real processes (a shell script in the
// frp client's place) that are watched, timed out and stopped.
#include "mcpserve/tunnel/temporary_url.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <future>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/system/fd.h"
#include "base/system/hash.h"
#include "mcpserve/backend_tool_harness.h"
#include "mcpserve/tunnel/temporary_url_unix.h"
#include "support/files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct StarterCall {
  json config;
  int localPort = 0;
  int ttlMinutes = 0;
};

class TemporaryURLCallTest : public mcpservetest::BackendToolTest {
 protected:
  TemporaryURLCallTest() {
    starter_ = [this](const base::Context&, const json& config, int localPort,
                      int ttlMinutes) -> base::Result<json> {
      calls_.push_back({config, localPort, ttlMinutes});
      if (!startFailure_.empty()) return base::Fail(base::New(startFailure_));
      return json{{"active", true}};
    };
  }
  void SetUp() override {
    mcpservetest::BackendToolTest::SetUp();
    backend_->State().Catalog().AddAPI(
        {{"id", "temporary-url"},
         {"endpoints", {{{"id", "create"}, {"path", "/me/temporary-urls"}}}}});
  }
  base::Result<json> create(const json& reservation, const json& inputs = json::object()) {
    script("POST", "/me/temporary-urls", 200, reservation);
    return call("call_api",
                {{"api_id", "temporary-url"}, {"endpoint_id", "create"}, {"inputs", inputs}});
  }

  std::vector<StarterCall> calls_;  // Calls run on this thread.
  std::string startFailure_;
};

TEST_F(TemporaryURLCallTest, TheReservationsConfigurationGoesToTheStarter) {
  script("POST", "/me/tunnel/config", 200, {{"server", "h:1"}});
  auto result = create({{"reservation_id", "r1"},
                        {"local_port", 4000.9},
                        {"ttl_minutes", 5},
                        {"url", "https://x"},
                        {"expires_at", "2026-12-13T03:00:00Z"}},
                       {{"local_port", 3000}});
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, (json{{"active", true}, {"expires_at", "2026-12-13T03:00:00Z"}}));
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].config, (json{{"server", "h:1"}}));
  EXPECT_EQ(calls_[0].localPort, 4000) << "the reservation's port wins";
  EXPECT_EQ(calls_[0].ttlMinutes, 5);
  EXPECT_EQ(json::parse(sent("/me/tunnel/config").at(0).Body), (json{{"reservation_id", "r1"}}));

  script("POST", "/me/tunnel/config", 200, json::object());
  EXPECT_EQ((*create({{"reservation_id", "r2"}, {"ttl_minutes", 1e12}},
                     {{"local_port", 3000}}))["expires_at"],
            nullptr);
  EXPECT_EQ(calls_[1].localPort, 3000);
  EXPECT_EQ(calls_[1].ttlMinutes, INT_MAX) << "held, not wrapped into range";
}

TEST_F(TemporaryURLCallTest, Refusals) {
  EXPECT_EQ(*create(json::array()),
            (json{{"error", "the Temporary URL API returned an invalid response"}}));
  EXPECT_EQ(*create({{"reservation_id", ""}}),
            (json{{"error", "the Temporary URL API did not return a reservation"}}));
  script("POST", "/me/tunnel/config", 500, json::object());
  EXPECT_EQ(*create({{"reservation_id", "r"}}),
            (json{{"error", "POST /me/tunnel/config -> 500: {}"}}));
  script("POST", "/me/tunnel/config", 200, json::array());
  EXPECT_EQ(*create({{"reservation_id", "r"}, {"url", "https://u"}}),
            (json{{"active", false},
                  {"url", "https://u"},
                  {"error", "the tunnel configuration response was invalid"}}));
  startFailure_ = "ttl_minutes must be between 1 and 60";
  script("POST", "/me/tunnel/config", 200, json::object());
  EXPECT_EQ(*create({{"reservation_id", "r"}}),
            (json{{"active", false},
                  {"url", nullptr},
                  {"error",
                   "could not start the local temporary URL tunnel: ttl_minutes must be "
                   "between 1 and 60"}}));
}

// A start that fails once the call's time has run out still tells the agent why: its
// result reports the failure, which the server answers past the deadline.
TEST_F(TemporaryURLCallTest, AFailedStartIsReportedAsTheCallsFailure) {
  startFailure_ = "download frpc: context deadline exceeded";
  script("POST", "/me/temporary-urls", 200, {{"reservation_id", "r"}, {"url", "https://u"}});
  script("POST", "/me/tunnel/config", 200, json::object());
  json arguments{{"api_id", "temporary-url"}, {"endpoint_id", "create"}};
  auto result = handler_->Invoke(base::Context::Background(), "call_api", arguments.dump());
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(result->reportsFailure());
  EXPECT_EQ(*result->value(), (json{{"active", false},
                                    {"url", "https://u"},
                                    {"error",
                                     "could not start the local temporary URL tunnel: download "
                                     "frpc: context deadline exceeded"}}));

  startFailure_.clear();
  script("POST", "/me/temporary-urls", 200, {{"reservation_id", "r"}});
  script("POST", "/me/tunnel/config", 200, json::object());
  auto started = handler_->Invoke(base::Context::Background(), "call_api", arguments.dump());
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_FALSE(started->reportsFailure());
}

// The script that stands in for frpc: it writes its arguments and environment into the
// pipe "<config>.seen" (blocking until the test reads them) and then stays up.
constexpr const char* kStayingClient =
    "#!/bin/sh\n"
    "{ echo \"args $*\"; env; } > \"$2.seen\"\n"
    "exec sleep 600\n";
constexpr const char* kFailingClient = "#!/bin/sh\ntouch \"$2.started\"\nexit 3\n";

const json kConfig{{"server", "192.0.2.10:7000"},
                   {"subdomain", "abc123"},
                   {"domain", "t.example"},
                   {"token", "tok"}};

class TunnelsTest : public testing::Test {
 protected:
  void SetUp() override {
    env_.Set("HOME", home_.path().string());
    env_.Set("https_proxy", "http://proxy.example:3128");
    env_.Set("QUORBEL_TOKEN", "account-secret");
  }
  fs::path cache() const { return home_.path() / ".cache" / "quorbel"; }
  fs::path configFile() const { return cache() / "frpc-abc123.toml"; }
  // Puts the client in the cache with its digest recorded, as an earlier download would.
  void installClient(const std::string& script) {
    fs::create_directories(cache());
    testsupport::WriteFileText(cache() / "frpc", script);
    fs::permissions(cache() / "frpc", fs::perms(0700));
    testsupport::WriteFileText(cache() / "frpc.sha256", base::SHA256Hex(script));
  }
  mcpserve::TemporaryURLOptions options(std::chrono::nanoseconds minute) {
    mcpserve::TemporaryURLOptions o;
    o.Minute = minute;
    o.StartCheck = std::chrono::milliseconds(50);
    o.TunnelEnded = [this](int status) { ended_.set_value(status); };
    return o;
  }
  // What the client wrote into its pipe, once it has written it.
  std::string seenByClient() {
    base::UniqueFd fd = *base::Open(configFile().string() + ".seen", O_RDONLY);
    std::string seen;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd.Get(), buffer, sizeof buffer)) > 0;) seen.append(buffer, n);
    return seen;
  }
  void expectKilled() {
    int status = ended_.get_future().get();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_FALSE(fs::exists(configFile()));
  }

  testsupport::ScopedEnv env_;
  testsupport::TempDir home_;
  std::promise<int> ended_;
};

TEST_F(TunnelsTest, StartsTheClientWithItsConfigurationAndAProxyOnlyEnvironment) {
  installClient(kStayingClient);
  fs::create_directories(cache());
  ASSERT_EQ(::mkfifo((configFile().string() + ".seen").c_str(), 0600), 0);
  mcpserve::TemporaryURLTunnels tunnels(options(std::chrono::hours(1)));
  auto result = tunnels.startTemporaryURL(base::Context::Background(), kConfig, 3000, 5);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, (json{{"active", true},
                           {"url", "https://abc123.t.example"},
                           {"subdomain", "abc123"},
                           {"local_port", 3000},
                           {"ttl_minutes", 5}}));
  EXPECT_EQ(testsupport::ReadFileText(configFile()),
            "serverAddr = \"192.0.2.10\"\nserverPort = 7000\nauth.method = \"token\"\n"
            "auth.token = \"tok\"\n\n[[proxies]]\nname = \"abc123\"\ntype = \"http\"\n"
            "localPort = 3000\nsubdomain = \"abc123\"\n");
  EXPECT_EQ(testsupport::ModeOf(configFile()), 0600u);
  std::string seen = seenByClient();
  EXPECT_NE(seen.find("args -c " + configFile().string() + "\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("https_proxy=http://proxy.example:3128\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("account-secret"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("HOME="), std::string::npos) << seen;

  tunnels.Close();
  expectKilled();
}

TEST_F(TunnelsTest, KilledWhenItsTimeRunsOut) {
  // No pipe here: the time can run out before the client opens one, and a reader would
  // then wait for a writer that never comes. The client writes a plain file instead.
  installClient(kStayingClient);
  mcpserve::TemporaryURLTunnels tunnels(options(std::chrono::milliseconds(20)));
  ASSERT_TRUE(tunnels.startTemporaryURL(base::Context::Background(), kConfig, 3000, 1));
  expectKilled();
}

TEST_F(TunnelsTest, AClientThatEndsAtOnceLeavesNoConfiguration) {
  installClient(kFailingClient);
  mcpserve::TemporaryURLOptions o = options(std::chrono::hours(1));
  o.StartCheck = std::chrono::seconds(30);  // Ends as soon as the client does.
  mcpserve::TemporaryURLTunnels tunnels(o);
  auto result = tunnels.startTemporaryURL(base::Context::Background(), kConfig, 3000, 1);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "the local tunnel process could not be started");
  EXPECT_TRUE(fs::exists(configFile().string() + ".started"));
  EXPECT_FALSE(fs::exists(configFile()));
}

TEST_F(TunnelsTest, NothingStartsOnceTheCallHasEnded) {
  installClient(kFailingClient);
  mcpserve::TemporaryURLTunnels tunnels(options(std::chrono::hours(1)));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto result = tunnels.startTemporaryURL(ctx, kConfig, 3000, 1);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "context canceled");
  EXPECT_FALSE(fs::exists(configFile().string() + ".started"));
  EXPECT_FALSE(fs::exists(configFile()));
}

TEST_F(TunnelsTest, ChecksComeBeforeAnyDownload) {
  mcpserve::TemporaryURLTunnels tunnels(options(std::chrono::hours(1)));
  for (int ttl : {0, 61}) {
    auto result = tunnels.startTemporaryURL(base::Context::Background(), kConfig, 3000, ttl);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "ttl_minutes must be between 1 and 60");
  }
  auto badPort = tunnels.startTemporaryURL(base::Context::Background(), kConfig, 0, 1);
  EXPECT_EQ(badPort.error().message(), "local_port must be between 1 and 65535");
  EXPECT_FALSE(fs::exists(cache()));
}

}  // namespace
