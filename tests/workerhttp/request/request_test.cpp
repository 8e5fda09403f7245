/*
 * Exercises RequestCore against the fake backend: how the target is built from base URL, path and
 * query, which headers and body go out, how replies are decoded or streamed within size limits,
 * how time limits and cancellation end a request, which redirects are followed, and whether one
 * core serves many threads. Each test registers replies or faults on the fixture's server, sends
 * through a core from core() or one built directly, then inspects the server's log and the
 * returned error. Error messages are prefixed per stage with "encode", "decode" or "read" before
 * "METHOD path", and transport failures carry just "METHOD path".
 */
#include "workerhttp/request/request.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/http/errors.h"
#include "base/json/writer.h"
#include "workerhttp/request/errors.h"
#include "workerhttp/request/request_test_support.h"

namespace workerhttp {
namespace {

using fakebackend::Fault;
using fakebackend::FaultKind;
using testing_support::FakeBackendTest;

class RequestURLTest : public FakeBackendTest {};

TEST_F(RequestURLTest, JoinsBasePathAndRequestPath) {
  struct Case {
    const char* name;
    const char* basePath;
    const char* path;
    const char* want;
  };
  // No reply is registered for these paths and each gets a 404, so a case shows only the target
  // the server logged.
  const Case cases[] = {
      {"BaseEndsInSlash", "/api/", "/worker/unrouted", "/api/worker/unrouted"},
      {"BaseWithoutSlash", "/api", "/worker/unrouted", "/api/worker/unrouted"},
      {"EmptyBasePath", "", "/worker/unrouted", "/worker/unrouted"},
      {"RootBasePath", "/", "/worker/unrouted", "/worker/unrouted"},
      {"DuplicateSlashesFolded", "/api//", "//worker//unrouted/", "/api/worker/unrouted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the log before each case keeps the one entry checked below this case's own.
    server_->Log().Clear();
    auto requests = core(c.basePath);
    base::Error err = requests->request(ctx_, {.Method = "GET", .Path = c.path});
    EXPECT_EQ(base::As<backendResponseError>(err)->Status, 404);
    auto log = server_->Log().All();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].Target, c.want);
  }
}

TEST_F(RequestURLTest, QueryReplacesTheBaseQueryWithSortedNames) {
  auto base = base::ParseHTTPURL(server_->URL("/api?keep=1"));
  ASSERT_TRUE(base.has_value());
  RequestCore requests(*base, "", state_);
  (void)requests.request(ctx_, {.Method = "GET", .Path = "/a"});
  // Names are sorted, so a comes before z, while a's values keep their given order and the space
  // is sent as +, giving a=x+y&a=2&z=1.
  base::QueryValues query = {{"z", {"1"}}, {"a", {"x y", "2"}}};
  (void)requests.request(ctx_, {.Method = "GET", .Path = "/b", .Query = query});
  (void)requests.request(ctx_, {.Method = "GET", .Path = "/c", .Query = base::QueryValues{}});
  auto log = server_->Log().All();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].Target, "/api/a?keep=1");
  EXPECT_EQ(log[1].Target, "/api/b?a=x+y&a=2&z=1");
  EXPECT_EQ(log[2].Target, "/api/c");
}

class RequestHeadersTest : public FakeBackendTest {};

TEST_F(RequestHeadersTest, GetWithoutBodyHasNoContentType) {
  reply("GET", "/api/me", 200, "{}");
  ASSERT_FALSE(core()->request(ctx_, {.Method = "GET", .Path = "/me"}));
  auto sent = server_->Log().All().at(0);
  // The state's token goes out as a bearer token, and JSON is accepted even though no reply is
  // decoded.
  EXPECT_EQ(sent.Header("Authorization"), "Bearer account-token");
  EXPECT_EQ(sent.Header("Accept"), "application/json");
  // Content-Type is sent only with a body; the capability and credential headers are left out here
  // because both are empty.
  EXPECT_FALSE(sent.HasHeader("Content-Type"));
  EXPECT_FALSE(sent.HasHeader("X-Quorbel-Runtime-Capability"));
  EXPECT_FALSE(sent.HasHeader("X-Quorbel-Worker-Credential"));
  EXPECT_EQ(sent.Body, "");
}

TEST_F(RequestHeadersTest, PostCarriesBodyCapabilityAndCredential) {
  reply("POST", "/api/worker/x", 200, "{}");
  auto requests = core("/api", {}, "capability-1");
  nlohmann::json body = {{"b", 1}, {"a", "<x>"}};
  ASSERT_FALSE(requests->requestWithCredential(
      ctx_, {.Method = "POST", .Path = "/worker/x", .Body = JSONBody(body)}, "credential-1"));
  auto sent = server_->Log().All().at(0);
  EXPECT_EQ(sent.Method, "POST");
  EXPECT_EQ(sent.Header("Content-Type"), "application/json");
  EXPECT_EQ(sent.Header("X-Quorbel-Runtime-Capability"), "capability-1");
  EXPECT_EQ(sent.Header("X-Quorbel-Worker-Credential"), "credential-1");
  EXPECT_EQ(sent.Body, R"({"a":"\u003cx\u003e","b":1})");
}

TEST_F(RequestHeadersTest, RequestSendsTheCurrentPollingCredential) {
  testing_support::RecordingRequestState withCredential("t", "current-credential");
  auto base = base::ParseHTTPURL(server_->URL(""));
  // Built on this test's state, so request with no credential argument must send that state's
  // current PollingCredential.
  RequestCore requests(*base, "", withCredential);
  (void)requests.request(ctx_, {.Method = "GET", .Path = "/worker/poll"});
  EXPECT_EQ(server_->Log().All().at(0).Header("X-Quorbel-Worker-Credential"), "current-credential");
}

TEST_F(RequestHeadersTest, EncodeFailureSendsNothing) {
  // A failing body writer ends the request before anything is sent, and its message follows the
  // encode prefix.
  BodyWriter failing = [](base::json::Writer&) { return base::New("unsupported value"); };
  base::Error err = core()->request(ctx_, {.Method = "POST", .Path = "/worker/x", .Body = failing});
  EXPECT_EQ(err.message(), "encode POST /worker/x: unsupported value");
  EXPECT_EQ(server_->Log().Size(), 0u);
}

class RequestReplyTest : public FakeBackendTest {};

TEST_F(RequestReplyTest, DecodesJSONAndIgnoresWhatFollowsTheValue) {
  // Only the first JSON value is read; the text after it does not fail the decode.
  reply("GET", "/api/a", 200, R"({"id":"x"} trailing bytes)");
  nlohmann::json value;
  ASSERT_FALSE(core()->request(ctx_, {.Method = "GET", .Path = "/a", .Reply = DecodeInto(&value)}));
  EXPECT_EQ(value, nlohmann::json({{"id", "x"}}));
}

TEST_F(RequestReplyTest, DecodeFailures) {
  reply("GET", "/api/bad", 200, "{not json");
  reply("GET", "/api/typed", 200, R"({"id":5})");
  nlohmann::json value;
  base::Error bad =
      core()->request(ctx_, {.Method = "GET", .Path = "/bad", .Reply = DecodeInto(&value)});
  // Only the prefix is checked, because the parser's own text follows "json: ".
  EXPECT_TRUE(bad.message().starts_with("decode GET /bad: json: ")) << bad.message();
  // An error from a JSONReply callback is passed on unchanged after the decode prefix.
  JSONReply typed = [](const nlohmann::json&) { return base::New("id is not a string"); };
  base::Error wrong = core()->request(ctx_, {.Method = "GET", .Path = "/typed", .Reply = typed});
  EXPECT_EQ(wrong.message(), "decode GET /typed: id is not a string");
}

TEST_F(RequestReplyTest, JSONLimitCutsTheValue) {
  RequestOptions options;
  // within is 9 bytes of JSON plus 200 spaces (209 bytes) and still decodes, because its value
  // ends within 64 bytes; beyond is one 108-byte value, so the limit cuts it and decoding fails.
  options.JSONReplyLimit = 64;
  std::string within = R"({"a":"x"})" + std::string(200, ' ');
  std::string beyond = R"({"a":")" + std::string(100, 'x') + R"("})";
  reply("GET", "/api/within", 200, within);
  reply("GET", "/api/beyond", 200, beyond);
  nlohmann::json value;
  auto requests = core("/api", options);
  EXPECT_FALSE(
      requests->request(ctx_, {.Method = "GET", .Path = "/within", .Reply = DecodeInto(&value)}));
  base::Error err =
      requests->request(ctx_, {.Method = "GET", .Path = "/beyond", .Reply = DecodeInto(&value)});
  EXPECT_TRUE(err.message().starts_with("decode GET /beyond: ")) << err.message();
}

TEST_F(RequestReplyTest, NoContentLeavesTheTargetUntouched) {
  // A 204 has no body to decode, so this is not a decode error and value keeps its old content.
  reply("POST", "/api/a", 204, "");
  nlohmann::json value = "untouched";
  ASSERT_FALSE(
      core()->request(ctx_, {.Method = "POST", .Path = "/a", .Reply = DecodeInto(&value)}));
  EXPECT_EQ(value, "untouched");
}

TEST_F(RequestReplyTest, WithoutTargetTheBodyIsDropped) {
  // With no Reply the body is never parsed, so non-JSON text is not an error.
  reply("POST", "/api/a", 200, "not json at all");
  EXPECT_FALSE(core()->request(ctx_, {.Method = "POST", .Path = "/a"}));
}

TEST_F(RequestReplyTest, RawReplyStreamsUpToItsLimit) {
  reply("GET", "/api/exact", 200, std::string(1000, 'r'), "application/octet-stream");
  reply("GET", "/api/over", 200, std::string(1001, 'r'), "application/octet-stream");
  std::string received;
  // The writer gets the body in chunks; limit 1000 lets a 1000-byte body through and fails a
  // 1001-byte one with a read error naming the limit.
  rawResponse raw{.writer =
                      [&received](std::string_view chunk) {
                        received.append(chunk);
                        return base::Error();
                      },
                  .limit = 1000};
  ASSERT_FALSE(core()->request(ctx_, {.Method = "GET", .Path = "/exact", .Reply = raw}));
  EXPECT_EQ(received, std::string(1000, 'r'));
  base::Error err = core()->request(ctx_, {.Method = "GET", .Path = "/over", .Reply = raw});
  EXPECT_EQ(err.message(), "read GET /over: response exceeds 1000 bytes");
}

TEST_F(RequestReplyTest, RawWriterFailureIsAReadFailure) {
  reply("GET", "/api/a", 200, "bytes", "application/octet-stream");
  // An error from the writer ends the read and is reported after the read prefix.
  rawResponse raw{.writer = [](std::string_view) { return base::New("disk full"); }, .limit = 10};
  EXPECT_EQ(core()->request(ctx_, {.Method = "GET", .Path = "/a", .Reply = raw}).message(),
            "read GET /a: disk full");
}

TEST_F(RequestReplyTest, DroppedConnectionFailsADecode) {
  // The dropped connection gives no reply, and with a decode target this shows up as a decode
  // failure.
  Fault drop;
  drop.Kind = FaultKind::Drop;
  server_->AddFault({"GET", "/api/a"}, drop);
  nlohmann::json value;
  base::Error err =
      core()->request(ctx_, {.Method = "GET", .Path = "/a", .Reply = DecodeInto(&value)});
  EXPECT_TRUE(err.message().starts_with("decode GET /a: ")) << err.message();
}

TEST_F(RequestReplyTest, TransportFailureNamesTheRequest) {
  auto requests = core();
  // Stopping the server after the core is built makes the connection fail, so the error has only
  // the method-and-path prefix and is not a response error.
  server_->Stop();
  base::Error err = requests->request(ctx_, {.Method = "GET", .Path = "/worker/poll"});
  EXPECT_TRUE(err.message().starts_with("GET /worker/poll: ")) << err.message();
  EXPECT_EQ(base::As<backendResponseError>(err), nullptr);
}

class RequestLimitTest : public FakeBackendTest {
 protected:
  // Every GET /api/slow waits 30 seconds (Times 0 means every time), far longer than either limit
  // below, so only a limit can end these requests.
  void SetUp() override {
    FakeBackendTest::SetUp();
    Fault slow;
    slow.Kind = FaultKind::Delay;
    slow.Delay = std::chrono::seconds(30);
    slow.Times = 0;
    server_->AddFault({"GET", "/api/slow"}, slow);
  }
};

TEST_F(RequestLimitTest, TheRequestTimeLimitEndsASlowRequest) {
  RequestOptions options;
  // A 200 ms Timeout gives the deadline error; the 20-second bound only shows the request did not
  // wait out the full delay.
  options.Timeout = std::chrono::milliseconds(200);
  auto started = std::chrono::steady_clock::now();
  base::Error err = core("/api", options)->request(ctx_, {.Method = "GET", .Path = "/slow"});
  EXPECT_EQ(err.message(), "GET /slow: context deadline exceeded");
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

TEST_F(RequestLimitTest, TheCallersContextEndsASlowRequest) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The cancel runs on another thread 100 ms in, while request is blocked waiting on the slow
  // reply.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  auto started = std::chrono::steady_clock::now();
  base::Error err = core()->request(ctx, {.Method = "GET", .Path = "/slow"});
  // Joined before the checks, so the thread cannot outlive cancel.
  canceller.join();
  EXPECT_EQ(err.message(), "GET /slow: context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

class RequestRedirectTest : public FakeBackendTest {
 protected:
  // Answers path with a 307, which keeps the method and body, up to times times, where 0 means
  // every time.
  void redirect(const std::string& path, const std::string& location, int times = 1) {
    Fault fault;
    fault.Kind = FaultKind::Redirect;
    fault.Status = 307;
    fault.Location = location;
    fault.Times = times;
    server_->AddFault({"", path}, fault);
  }
};

TEST_F(RequestRedirectTest, SameOriginKeepsCredentialsAndBody) {
  redirect("/api/worker/old", "/api/worker/new");
  reply("POST", "/api/worker/new", 200, R"({"ok":true})");
  nlohmann::json value;
  ASSERT_FALSE(core("/api", {}, "cap")
                   ->requestWithCredential(ctx_,
                                           {.Method = "POST",
                                            .Path = "/worker/old",
                                            .Body = JSONBody({{"a", 1}}),
                                            .Reply = DecodeInto(&value)},
                                           "cred"));
  EXPECT_EQ(value["ok"], true);
  // The followed request must still carry the bearer token, credential, capability and body.
  auto followed = server_->Log().Matching("POST", "/api/worker/new");
  ASSERT_EQ(followed.size(), 1u);
  EXPECT_EQ(followed[0].Header("Authorization"), "Bearer account-token");
  EXPECT_EQ(followed[0].Header("X-Quorbel-Worker-Credential"), "cred");
  EXPECT_EQ(followed[0].Header("X-Quorbel-Runtime-Capability"), "cap");
  EXPECT_EQ(followed[0].Body, R"({"a":1})");
}

TEST_F(RequestRedirectTest, AnotherOriginIsRefusedBeforeAnythingGoesThere) {
  auto other = fakebackend::FakeBackendServer::Start();
  ASSERT_TRUE(other.has_value());
  struct Case {
    const char* name;
    std::string location;
  };
  const Case cases[] = {
      {"OtherPort", (*other)->URL("/steal")},
      {"OtherHostName", "http://localhost:" + std::to_string(server_->port()) + "/steal"},
      // The token and credential must not go to whatever listens on another port.
      {"UpgradeToAnotherPort", "https://127.0.0.1:" + std::to_string((*other)->port()) + "/steal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    redirect("/api/worker/poll", c.location);
    base::Error err = core()->request(ctx_, {.Method = "GET", .Path = "/worker/poll"});
    EXPECT_TRUE(base::Is(err, base::http::ErrRedirectRefused)) << err.message();
    EXPECT_TRUE(err.message().starts_with("GET /worker/poll: redirect refused")) << err.message();
  }
  // Neither server logged /steal, so each refusal came before anything was sent.
  EXPECT_EQ((*other)->Log().Size(), 0u);
  EXPECT_EQ(server_->Log().Matching("GET", "/steal").size(), 0u);
}

TEST_F(RequestRedirectTest, UpgradeToHTTPSOnTheSameHostIsFollowed) {
  // Only the scheme changes from http to https, on the same host and port, which the policy
  // allows.
  redirect("/api/a", "https://127.0.0.1:" + std::to_string(server_->port()) + "/api/b");
  base::Error err = core()->request(ctx_, {.Method = "GET", .Path = "/a"});
  // The plain server cannot speak TLS, so the followed request fails in transport;
  // what matters is that the policy let it go.
  ASSERT_TRUE(err);
  EXPECT_FALSE(base::Is(err, base::http::ErrRedirectRefused)) << err.message();
}

TEST_F(RequestRedirectTest, StopsAfterTenRedirects) {
  // A redirect to itself on every request; the core gives up with ErrTooManyRedirects after 11
  // logged requests, the first plus 10 followed.
  redirect("/api/loop", "/api/loop", 0);
  base::Error err = core()->request(ctx_, {.Method = "GET", .Path = "/loop"});
  EXPECT_TRUE(base::Is(err, base::http::ErrTooManyRedirects)) << err.message();
  EXPECT_EQ(server_->Log().Size(), 11u);
}

class RequestConcurrencyTest : public FakeBackendTest {};

TEST_F(RequestConcurrencyTest, ManyThreadsShareOneCore) {
  reply("GET", "/api/ok", 200, R"({"n":1})");
  reply("GET", "/api/worker/poll", 403, R"({"detail":"no"})");
  auto requests = core();
  std::vector<std::thread> threads;
  // Six threads each make 10 good requests and 10 rejected polls through one core and one state.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        nlohmann::json value;
        EXPECT_FALSE(
            requests->request(ctx_, {.Method = "GET", .Path = "/ok", .Reply = DecodeInto(&value)}));
        (void)requests->request(ctx_, {.Method = "GET", .Path = "/worker/poll"});
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // 60 = 6 threads × 10, so every good request reached the server despite the rejected polls mixed
  // in.
  EXPECT_EQ(server_->Log().Matching("GET", "/api/ok").size(), 60u);
  // Only a lower bound, since polls sent before the first rejection is recorded may each add
  // another.
  EXPECT_GE(state_.effects().RejectedCredentials.size(), 1u);
}

}  // namespace
}  // namespace workerhttp
