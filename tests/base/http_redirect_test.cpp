/*
 * Tests redirect following in two layers. Table-driven cases call NextHop directly: given the hop
 * just sent, the reply's status and Location, and a policy, it returns the next hop or
 * ErrRedirectRefused. IsRedirect is also checked directly. HttpRedirectTest then drives Client::Do
 * against two loopback servers, so the same rules show up in what the echo route receives. In
 * these cases a same-origin hop, or an http-to-https upgrade that keeps the effective port, keeps
 * credential headers; any other accepted hop drops them.
 */
#include "base/http/redirect.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "base/concurrency/context.h"
#include "base/http/client.h"
#include "base/http/errors.h"
#include "support/loopback_server.h"

namespace {

using base::http::FindHeader;
using base::http::HeaderList;
using base::http::RedirectPolicy;
using base::http::internal::Hop;
using base::http::internal::NextHop;

// Headers carried by every starting hop. The first three are credential headers that cross-origin
// rows expect removed. Content-Type is last, so rows that change the method drop it with end() -
// 1.
const HeaderList kSentHeaders = {
    {"Authorization", "Bearer secret"},
    {"X-Quorbel-Worker-Credential", "credential"},
    {"Cookie", "a=b"},
    {"Accept", "application/json"},
    {"Content-Type", "application/json"},
};
// What a cross-origin hop keeps. Headers are compared as whole lists, so the surviving headers
// must keep their original order.
const HeaderList kWithoutCredentials = {
    {"Accept", "application/json"},
    {"Content-Type", "application/json"},
};

// One NextHop case: the hop was sent as method to from, and the reply had status and location.
struct NextHopCase {
  const char* name;
  const char* method;
  int status;
  const char* from;
  const char* location;
  Hop want;  // Method empty: the redirect is refused.
};

// RelativePathResolves shows resolution: "c?d=2#frag" against "/a/b?q=1" replaces the last segment
// b, so the path is /a/c. The new query replaces the old one and the fragment is dropped.
// HostCaseIgnored keeps credentials because host case is ignored and ":80" is http's default port,
// but the URL stays as written in Location. UpgradeToAnotherPort drops credentials because the
// effective ports differ, 80 against 36131. Rows whose method becomes GET also stop sending the
// body.
const NextHopCase kNextHopCases[] = {
    {"SameOriginKeepsEverything",
     "GET",
     302,
     "http://h:8/a/b",
     "/c",
     {"GET", "http://h:8/c", kSentHeaders, true}},
    {"RelativePathResolves",
     "GET",
     301,
     "http://h/a/b?q=1",
     "c?d=2#frag",
     {"GET", "http://h/a/c?d=2", kSentHeaders, true}},
    {"HostCaseIgnored",
     "GET",
     307,
     "http://Host.example/",
     "http://host.EXAMPLE:80/x",
     {"GET", "http://host.EXAMPLE:80/x", kSentHeaders, true}},
    {"OtherHostDropsCredentials",
     "GET",
     302,
     "http://127.0.0.1:8/",
     "http://localhost:8/x",
     {"GET", "http://localhost:8/x", kWithoutCredentials, true}},
    {"OtherPortDropsCredentials",
     "GET",
     302,
     "http://h:8/",
     "http://h:9/x",
     {"GET", "http://h:9/x", kWithoutCredentials, true}},
    {"UpgradeToHttpsKeepsCredentials",
     "GET",
     308,
     "http://h/",
     "https://h/x",
     {"GET", "https://h/x", kSentHeaders, true}},
    {"UpgradeKeepingThePortKeepsCredentials",
     "GET",
     302,
     "http://h:8080/",
     "https://h:8080/x",
     {"GET", "https://h:8080/x", kSentHeaders, true}},
    {"UpgradeToAnotherPortDropsCredentials",
     "GET",
     302,
     "http://h/",
     "https://h:36131/x",
     {"GET", "https://h:36131/x", kWithoutCredentials, true}},
    {"UpgradeFromAnotherPortToTheDefaultDropsCredentials",
     "GET",
     302,
     "http://h:8080/",
     "https://h/x",
     {"GET", "https://h/x", kWithoutCredentials, true}},
    {"HttpsToOtherHostDropsCredentials",
     "GET",
     308,
     "https://h/",
     "https://evil/x",
     {"GET", "https://evil/x", kWithoutCredentials, true}},
    {"DowngradeRefused", "GET", 302, "https://h/", "http://h/x", {}},
    {"OtherSchemeRefused", "GET", 302, "http://h/", "ftp://h/x", {}},
    {"PostBecomesGetOn302",
     "POST",
     302,
     "http://h/",
     "/x",
     {"GET", "http://h/x", {kSentHeaders.begin(), kSentHeaders.end() - 1}, false}},
    {"PutBecomesGetOn303",
     "PUT",
     303,
     "http://h/",
     "/x",
     {"GET", "http://h/x", {kSentHeaders.begin(), kSentHeaders.end() - 1}, false}},
    {"HeadStaysHeadOn303",
     "HEAD",
     303,
     "http://h/",
     "/x",
     {"HEAD", "http://h/x", kSentHeaders, true}},
    {"PostStaysPostOn307",
     "POST",
     307,
     "http://h/",
     "/x",
     {"POST", "http://h/x", kSentHeaders, true}},
    {"PostStaysPostOn308",
     "POST",
     308,
     "http://h/",
     "/x",
     {"POST", "http://h/x", kSentHeaders, true}},
};

// Holds no state; each instance receives one row of kNextHopCases.
class NextHopTest : public testing::TestWithParam<NextHopCase> {};

TEST_P(NextHopTest, FollowsThePolicy) {
  const NextHopCase& c = GetParam();
  // Every row starts from a hop that carries kSentHeaders and sends its body, under AnyOrigin.
  // That policy accepts any host, so only scheme rules can refuse.
  base::Result<Hop> next = NextHop(Hop{c.method, c.from, kSentHeaders, true}, c.status, c.location,
                                   RedirectPolicy::AnyOrigin);
  // A refusal must carry ErrRedirectRefused, not just any error.
  if (c.want.Method.empty()) {
    ASSERT_FALSE(next);
    EXPECT_TRUE(base::Is(next.error(), base::http::ErrRedirectRefused)) << next.error().message();
    return;
  }
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->Method, c.want.Method);
  EXPECT_EQ(next->URL, c.want.URL);
  EXPECT_EQ(next->Headers, c.want.Headers);
  EXPECT_EQ(next->SendBody, c.want.SendBody);
}

// The row's name becomes the test name, so names must be unique and valid identifiers.
INSTANTIATE_TEST_SUITE_P(Table, NextHopTest, testing::ValuesIn(kNextHopCases),
                         [](const auto& row) { return std::string(row.param.name); });

// Under SameOrigin, a followed hop keeps every header. Any origin change other than an upgrade on
// the same effective port is refused rather than stripped.
TEST(SameOriginPolicyTest, FollowsOnlyToTheSameOriginOrItsUpgrade) {
  struct Case {
    const char* name;
    const char* from;
    const char* location;
    bool followed;
  };
  const Case cases[] = {
      {"SamePath", "http://h:8/a", "/b", true},
      {"ExplicitDefaultPort", "http://h/a", "http://h:80/b", true},
      {"UpgradeBetweenDefaultPorts", "http://h/a", "https://h/b", true},
      {"UpgradeKeepingThePort", "http://h:8/a", "https://h:8/b", true},
      {"UpgradeToAnotherPort", "http://127.0.0.1:8/a", "https://127.0.0.1:36131/b", false},
      {"UpgradeFromDefaultToAnotherPort", "http://h/a", "https://h:8443/b", false},
      {"OtherPort", "http://h:8/a", "http://h:9/b", false},
      {"OtherHost", "http://h/a", "http://evil/b", false},
      {"OtherHostOverTLS", "https://h/a", "https://evil/b", false},
      {"Downgrade", "https://h/a", "http://h/b", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is a GET with 302, so the method never changes and only the origin decides.
    base::Result<Hop> next = NextHop(Hop{"GET", c.from, kSentHeaders, true}, 302, c.location,
                                     RedirectPolicy::SameOrigin);
    if (c.followed) {
      ASSERT_TRUE(next) << next.error().message();
      EXPECT_EQ(next->Headers, kSentHeaders);
      continue;
    }
    ASSERT_FALSE(next);
    EXPECT_TRUE(base::Is(next.error(), base::http::ErrRedirectRefused)) << next.error().message();
  }
}

// 300, 304 and 305 are 3xx codes but are not treated as redirects.
TEST(RedirectStatusTest, OnlyRedirectStatusesAreFollowed) {
  for (int status : {301, 302, 303, 307, 308})
    EXPECT_TRUE(base::http::internal::IsRedirect(status));
  for (int status : {200, 300, 304, 305, 400})
    EXPECT_FALSE(base::http::internal::IsRedirect(status));
}

// Two real servers: "127.0.0.1:<first>" and "localhost:<second>" are different
// origins for the client.
class HttpRedirectTest : public testing::Test {
 protected:
  // Both servers get the same routes. GET /to redirects to the url parameter, using code or 302 by
  // default. /nowhere answers 302 with no Location. /loop redirects to itself. POST /to has no
  // default code, so callers must pass code. Routes are registered before Start.
  void SetUp() override {
    for (testsupport::LoopbackServer* server : {&first_, &second_}) {
      server->server().Get("/to", [](const httplib::Request& req, httplib::Response& res) {
        int code = req.has_param("code") ? std::stoi(req.get_param_value("code")) : 302;
        res.set_redirect(req.get_param_value("url"), code);
      });
      server->server().Get(
          "/nowhere", [](const httplib::Request&, httplib::Response& res) { res.status = 302; });
      server->server().Get("/loop", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("/loop", 302);
      });
      server->ServeEcho("/echo");
      server->server().Post("/to", [](const httplib::Request& req, httplib::Response& res) {
        res.set_redirect(req.get_param_value("url"), std::stoi(req.get_param_value("code")));
      });
      server->Start();
    }
  }

  // Method is left unset. The request carries two credential headers and one ordinary header, so
  // the echo body shows which ones survived a hop.
  base::http::Request request(std::string url, int maxRedirects) {
    base::http::Request request;
    request.URL = std::move(url);
    request.MaxRedirects = maxRedirects;
    request.Headers = {{"Authorization", "Bearer secret"},
                       {"X-Quorbel-Worker-Credential", "credential"},
                       {"Accept", "text/plain"}};
    return request;
  }

  // The host is "localhost" rather than the first server's 127.0.0.1. The two hosts differ as
  // names, so the client treats them as different origins.
  std::string secondURL(std::string_view path) {
    return "http://localhost:" + std::to_string(second_.port()) + std::string(path);
  }

  testsupport::LoopbackServer first_;
  testsupport::LoopbackServer second_;
  base::http::Client client_;
};

// MaxRedirects 0 returns the 302 itself, with its Location header intact.
TEST_F(HttpRedirectTest, NotFollowedByDefault) {
  base::Result<base::http::Response> reply =
      client_.Do(base::Context::Background(), request(first_.URL("/to?url=/echo"), 0));
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->Status, 302);
  EXPECT_EQ(FindHeader(reply->Headers, "Location"), "/echo");
}

TEST_F(HttpRedirectTest, SameOriginRedirectKeepsCredentials) {
  base::Result<base::http::Response> reply =
      client_.Do(base::Context::Background(), request(first_.URL("/to?url=/echo"), 10));
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->Status, 200);
  // Response::URL reports where the last hop went, not the URL first requested.
  EXPECT_EQ(reply->URL, first_.URL("/echo"));
  // The echo body lists each received header as a "Name: value" line.
  EXPECT_NE(reply->Body.find("Authorization: Bearer secret\n"), std::string::npos) << reply->Body;
  EXPECT_NE(reply->Body.find("X-Quorbel-Worker-Credential: credential\n"), std::string::npos);
}

TEST_F(HttpRedirectTest, CrossOriginRedirectDropsCredentials) {
  // The target URL goes into the query unencoded; it contains no '&' or '?' that would split it.
  std::string url = first_.URL("/to?url=" + secondURL("/echo"));
  base::Result<base::http::Response> reply =
      client_.Do(base::Context::Background(), request(url, 10));
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->Status, 200);
  EXPECT_EQ(reply->URL, secondURL("/echo"));
  EXPECT_EQ(reply->Body.find("Authorization"), std::string::npos) << reply->Body;
  EXPECT_EQ(reply->Body.find("X-Quorbel"), std::string::npos) << reply->Body;
  // Ordinary headers still travel across origins.
  EXPECT_NE(reply->Body.find("Accept: text/plain\n"), std::string::npos) << reply->Body;
}

TEST_F(HttpRedirectTest, SameOriginPolicyRefusesAnotherOrigin) {
  base::http::Request guarded = request(first_.URL("/to?url=" + secondURL("/echo")), 10);
  // Without this policy, the same redirect is followed with credentials stripped, as in the test
  // above.
  guarded.Redirects = RedirectPolicy::SameOrigin;
  base::Result<base::http::Response> reply = client_.Do(base::Context::Background(), guarded);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(base::Is(reply.error(), base::http::ErrRedirectRefused)) << reply.error().message();
}

TEST_F(HttpRedirectTest, MethodAndBodyFollowTheStatus) {
  struct Case {
    const char* name;
    int code;
    const char* wantMethod;
    const char* wantBody;
  };
  const Case cases[] = {
      {"SeeOtherBecomesGet", 303, "GET", ""},
      {"TemporaryKeepsPost", 307, "POST", "payload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A limit of 3 leaves room for the single hop to /echo.
    base::http::Request post =
        request(first_.URL("/to?url=/echo&code=" + std::to_string(c.code)), 3);
    post.Method = "POST";
    post.Body = "payload";
    base::Result<base::http::Response> reply = client_.Do(base::Context::Background(), post);
    ASSERT_TRUE(reply) << reply.error().message();
    // The echo body starts with the method line and ends with the request body after the first
    // blank line. An empty body under 303 shows the payload was not resent.
    EXPECT_EQ(reply->Body.substr(0, reply->Body.find('\n')), c.wantMethod);
    EXPECT_EQ(reply->Body.substr(reply->Body.find("\n\n") + 2), c.wantBody);
  }
}

TEST_F(HttpRedirectTest, TooManyRedirectsFail) {
  // /loop never ends, so the client stops once it has followed 3 redirects, and the error message
  // reports that count.
  base::Result<base::http::Response> reply =
      client_.Do(base::Context::Background(), request(first_.URL("/loop"), 3));
  ASSERT_FALSE(reply);
  EXPECT_TRUE(base::Is(reply.error(), base::http::ErrTooManyRedirects));
  EXPECT_EQ(reply.error().message(), "too many redirects: stopped after 3 redirects");
}

// A redirect status with no Location is returned as an ordinary response, not an error.
TEST_F(HttpRedirectTest, RedirectWithoutLocationIsReturned) {
  base::http::Request plain = request(first_.URL("/nowhere"), 5);
  base::Result<base::http::Response> reply = client_.Do(base::Context::Background(), plain);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->Status, 302);
}

}  // namespace
