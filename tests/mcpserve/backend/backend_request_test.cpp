// The backend handler's request core against the fake backend: headers, the mapping of
// replies, limits, the session lookup and where credentials may go.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/http/client.h"
#include "mcpserve/backend/backend_error.h"
#include "mcpserve/backend_handler.h"
#include "support/fake_backend/fake_backend_server.h"
#include "support/scoped_env.h"

namespace {

using fakebackend::FakeBackendServer;
using fakebackend::Fault;
using fakebackend::FaultKind;
using nlohmann::json;

base::Context background() { return base::Context::Background(); }

// Pairs a freshly started fake backend with a handler from makeHandler; each test checks its
// outcome through the backend's request log or the handler's results.
class BackendRequestTest : public testing::Test {
 protected:
  // The variables are cleared before any handler exists, so a session ID or capability from the
  // caller's shell cannot leak into a request or a native-session lookup.
  void SetUp() override {
    // Nothing of the caller's own environment may decide who the session is.
    for (const char* name : {"QUORBEL_RUNTIME_SESSION_ID", "QUORBEL_RUNTIME_SESSION_CAPABILITY",
                             "CODEX_THREAD_ID", "CLAUDE_SESSION_ID", "CURSOR_CONVERSATION_ID"})
      env_.Set(name, std::nullopt);
    // The backend must be running before makeHandler, because an empty baseURL takes its URL.
    auto started = FakeBackendServer::Start();
    ASSERT_TRUE(started) << started.error().message();
    backend_ = std::move(*started);
    handler_ = makeHandler("tok");
  }

  // The Identity callback returns identity_ as it is when called, so a test can set identity_
  // after the handler is built and still have it take effect.
  std::unique_ptr<mcpserve::BackendHandler> makeHandler(std::string token,
                                                        std::string baseURL = "") {
    auto handler =
        mcpserve::NewBackendHandler({.BaseURL = baseURL.empty() ? backend_->URL() : baseURL,
                                     .Token = std::move(token),
                                     .WorkDir = "/",
                                     .HTTPClient = client_,
                                     .Identity = [this] { return identity_; }});
    EXPECT_TRUE(handler) << handler.error().message();
    // When construction fails, the EXPECT above has already recorded the error, and the test gets
    // null.
    return handler ? std::move(*handler) : nullptr;
  }

  // On an empty log this gives a default request, so the header and body checks fail instead of
  // reading past the end.
  fakebackend::RecordedRequest lastRequest() {
    auto all = backend_->Log().All();
    EXPECT_FALSE(all.empty());
    return all.empty() ? fakebackend::RecordedRequest{} : all.back();
  }

  void fault(std::string method, std::string path, Fault f) {
    backend_->AddFault({std::move(method), std::move(path)}, std::move(f));
  }

  testsupport::ScopedEnv env_;
  std::optional<mcpserve::TrustedIdentity> identity_;
  std::unique_ptr<FakeBackendServer> backend_;
  // After the backend, so its idle connections are closed before the backend stops.
  std::shared_ptr<base::http::Client> client_ = std::make_shared<base::http::Client>();
  std::unique_ptr<mcpserve::BackendHandler> handler_;
};

// Builds a fault that answers with the given status, body and content type; every other member
// keeps its default.
Fault statusFault(int status, std::string body, std::string contentType = "text/plain") {
  Fault f;
  f.Status = status;
  f.Body = std::move(body);
  f.ContentType = std::move(contentType);
  return f;
}

TEST_F(BackendRequestTest, HeaderRules) {
  backend_->State().Users().AddSession("s1");
  auto anonymous = makeHandler("");
  // A handler built with an empty token, used to show that no bearer header is sent.
  ASSERT_TRUE(anonymous->get(background(), "/me/sessions"));
  EXPECT_FALSE(lastRequest().HasHeader("Authorization")) << "no bearer without a token";
  EXPECT_FALSE(lastRequest().HasHeader("Content-Type")) << "no body, no Content-Type";

  // Keys come out sorted, repeated values keep their order, and a space becomes '+': b=2 with a=1
  // and "x y" gives a=1&a=x+y&b=2.
  ASSERT_TRUE(handler_->get(background(), "/me/sessions", {{"b", {"2"}}, {"a", {"1", "x y"}}}));
  EXPECT_EQ(lastRequest().Header("Authorization"), "Bearer tok");
  EXPECT_EQ(lastRequest().Target, "/me/sessions?a=1&a=x+y&b=2");

  json body{{"prompt", "<hi>"}};
  auto posted = handler_->post(background(), "/me/sessions/s1/input", body);
  ASSERT_TRUE(posted) << posted.error().message();
  EXPECT_EQ(*posted, (json{{"accepted", true}, {"session_id", "s1"}}));
  EXPECT_EQ(lastRequest().Header("Content-Type"), "application/json");
  EXPECT_EQ(lastRequest().Body, R"({"prompt":"\u003chi\u003e"})");

  // A body is passed here, but a GET carries no body and therefore no Content-Type.
  ASSERT_TRUE(handler_->request(background(), "GET", "/me/sessions", {}, &body));
  EXPECT_EQ(lastRequest().Body, "") << "GET sends no body";
  EXPECT_FALSE(lastRequest().HasHeader("Content-Type"));

  // A path without a leading slash is refused by the handler itself, with the message checked
  // below.
  auto relative = handler_->get(background(), "me/sessions");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message(),
            R"(backend request path "me/sessions" must begin with "/")");
}

// A checkpoint sends the same body again after a 503: the request borrows it, and whatever
// its end gives it back as it was.
TEST_F(BackendRequestTest, PostEncodedGivesTheBodyBackAsItWas) {
  backend_->State().Users().AddSession("s1");
  const std::string sent = R"({"prompt":"again"})";
  std::string body = sent;
  // The body is passed as a string that the handler borrows; the checks after each outcome confirm
  // it still holds the original text.
  auto posted = handler_->postEncoded(background(), "/me/sessions/s1/input", body);
  ASSERT_TRUE(posted) << posted.error().message();
  EXPECT_EQ(*posted, (json{{"accepted", true}, {"session_id", "s1"}}));
  EXPECT_EQ(lastRequest().Header("Content-Type"), "application/json");
  EXPECT_EQ(lastRequest().Body, sent);
  EXPECT_EQ(body, sent) << "after a success";

  // With the 503 fault in place, the same body must still arrive whole and come back unchanged.
  fault("POST", "/me/sessions/s1/input", statusFault(503, "busy"));
  auto busy = handler_->postEncoded(background(), "/me/sessions/s1/input", body);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "POST /me/sessions/s1/input -> 503: busy");
  EXPECT_EQ(lastRequest().Body, sent);
  EXPECT_EQ(body, sent) << "after a failure";

  // Port 1 on loopback gives a send failure instead of an HTTP status, which covers the third path
  // through postEncoded.
  auto unsent = makeHandler("tok", "http://127.0.0.1:1");
  ASSERT_FALSE(unsent->postEncoded(background(), "/me/sessions/s1/input", body));
  EXPECT_EQ(body, sent) << "after a transport failure";
}

TEST_F(BackendRequestTest, SessionHeadersOnlyOnInputPathsWithACapability) {
  backend_->State().Users().AddSession("s1");
  // This identity alone is not enough; the session headers also need the capability variable set
  // below.
  identity_ = mcpserve::TrustedIdentity{"s1", "agent", ""};
  json body = json::object();
  ASSERT_TRUE(handler_->post(background(), "/me/sessions/s1/input", body));
  EXPECT_FALSE(lastRequest().HasHeader("X-Quorbel-Session-ID")) << "no capability";

  // The surrounding spaces are trimmed, so the header carries "cap".
  env_.Set("QUORBEL_RUNTIME_SESSION_CAPABILITY", " cap ");
  ASSERT_TRUE(handler_->post(background(), "/me/sessions/s1/input", body));
  EXPECT_EQ(lastRequest().Header("X-Quorbel-Session-ID"), "s1");
  EXPECT_EQ(lastRequest().Header("X-Quorbel-Session-Capability"), "cap");
  ASSERT_TRUE(handler_->get(background(), "/me/sessions"));
  EXPECT_FALSE(lastRequest().HasHeader("X-Quorbel-Session-ID")) << "not an input path";

  // Caller headers replace the handler's own Authorization, but Content-Type stays
  // application/json because a JSON body is sent.
  ASSERT_TRUE(handler_->requestWithHeaders(background(), "POST", "/me/sessions/s1/input", {}, body,
                                           {{"X-Quorbel-Prompt-Relay", "1"},
                                            {"Authorization", "Bearer other"},
                                            {"Content-Type", "text/plain"}}));
  fakebackend::RecordedRequest relayed = lastRequest();
  EXPECT_EQ(relayed.Header("X-Quorbel-Prompt-Relay"), "1");
  EXPECT_EQ(relayed.Header("Authorization"), "Bearer other") << "a given header replaces it";
  EXPECT_EQ(relayed.Header("Content-Type"), "application/json") << "a body's type wins";
  EXPECT_EQ(relayed.Header("X-Quorbel-Session-ID"), "s1");
}

TEST_F(BackendRequestTest, StatusMapping) {
  // The body " try later \n" is trimmed in the message, and "2.5" parses to a RetryAfter of 2.5
  // seconds.
  fault("GET", "/busy", [] {
    Fault f = statusFault(503, " try later \n");
    f.RetryAfter = "2.5";
    return f;
  }());
  // A Retry-After of "0" gives 0, and an empty body leaves the message without a ": text" suffix.
  fault("GET", "/busy-zero", [] {
    Fault f = statusFault(503, "");
    f.RetryAfter = "0";
    return f;
  }());
  // An HTTP-date in Retry-After is not converted and yields 0, the same as no header.
  fault("GET", "/busy-date", [] {
    Fault f = statusFault(503, "");
    f.RetryAfter = "Wed, 21 Oct 2015 07:28:00 GMT";
    return f;
  }());
  fault("GET", "/missing", statusFault(404, ""));

  struct Case {
    const char* path;
    std::string text;
    double retryAfter;
  } cases[] = {
      {"/busy", "GET /busy -> 503: try later", 2.5},
      {"/busy-zero", "GET /busy-zero -> 503", 0},
      {"/busy-date", "GET /busy-date -> 503", 0},
      {"/missing", "GET /missing -> 404", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto reply = handler_->get(background(), c.path);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), c.text);
    // Every status failure must carry the backendError type, so a caller can read RetryAfter from
    // it.
    const auto* failure = base::As<mcpserve::backendError>(reply.error());
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->RetryAfter, c.retryAfter);
  }
  // A path with no fault reaches the fake backend's own router, and its JSON 404 body is quoted
  // unchanged.
  auto unrouted = handler_->get(background(), "/me/nothing");
  ASSERT_FALSE(unrouted);
  EXPECT_EQ(
      unrouted.error().message(),
      R"(GET /me/nothing -> 404: {"code":"not_found","detail":"no route for GET /me/nothing"})");
}

// Whatever its body, a redirect is neither followed nor read as an answer: an empty one
// would pass for an empty object, an HTML one for a file's content.
TEST_F(BackendRequestTest, RedirectFailsEveryKindOfRequest) {
  struct Case {
    const char* name;
    Fault fault;
  } cases[] = {
      {"MovedEmpty", statusFault(301, "")},
      {"FoundHTML", statusFault(302, "<html>moved</html>", "text/html")},
      {"FoundJSON", statusFault(302, "{}")},
      {"TemporaryToARealRoute",
       [] {
         Fault f;
         f.Kind = FaultKind::Redirect;
         f.Status = 307;
         f.Location = "/me/sessions";
         return f;
       }()},
      {"Permanent", statusFault(308, "")},
  };
  json body = json::object();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fault every = c.fault;
    // Times of 0 makes the fault answer every request, not just the first.
    every.Times = 0;
    // The empty method makes the fault match any method, so GET, POST and the PUT below all
    // receive the redirect.
    backend_->AddFault({"", "/moved"}, every);
    std::string status = std::to_string(c.fault.Status);
    // The log size taken before the requests lets the check at the end count the requests sent in
    // this case.
    std::size_t sentBefore = backend_->Log().Size();

    base::Result<json> replies[] = {
        handler_->get(background(), "/moved"),
        handler_->post(background(), "/moved", body),
        handler_->requestWithHeaders(background(), "POST", "/moved", {}, body, {}),
    };
    const char* methods[] = {"GET", "POST", "POST"};
    for (std::size_t i = 0; i < std::size(replies); ++i) {
      ASSERT_FALSE(replies[i]);
      EXPECT_EQ(replies[i].error().message(),
                std::string(methods[i]) + " /moved -> unexpected redirect (status " + status + ")");
      EXPECT_TRUE(base::Is(replies[i].error(), mcpserve::ErrUnexpectedRedirect));
    }
    auto raw = handler_->rawRequest(background(), "PUT", "/moved", {}, "data", {}, "");
    ASSERT_FALSE(raw);
    EXPECT_EQ(raw.error().message(), "PUT /moved -> unexpected redirect (status " + status + ")");
    // Four requests were made, so exactly four entries mean none of them followed the Location to
    // a second request.
    EXPECT_EQ(backend_->Log().Size(), sentBefore + 4) << "no redirect is followed";
    // Clearing the faults keeps one case's redirect from affecting the next case.
    backend_->Faults().Clear();
  }
}

TEST_F(BackendRequestTest, TransportFailure) {
  std::string url = backend_->URL();
  // Once the server has stopped, its URL refuses connections, and the error must still name the
  // method and path.
  backend_->Stop();
  auto reply = handler_->get(background(), "/me/sessions");
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().message().starts_with("GET /me/sessions -> transport error: "))
      << reply.error().message();
  // rawRequest also takes an absolute URL, and its failure text names that full URL.
  auto raw = handler_->rawRequest(background(), "GET", url + "/x", {}, "", {}, "");
  ASSERT_FALSE(raw);
  EXPECT_TRUE(raw.error().message().starts_with("GET " + url + "/x -> transport error: "));
}

// A failure's text carries what the backend said, but only a short excerpt of it, cut on a
// character boundary: a hostile body of megabytes would otherwise travel into the answer.
TEST_F(BackendRequestTest, ErrorBodiesAreExcerpts) {
  // The marker shows the excerpt's limit: at most 4096 bytes of the body are kept in the text.
  const std::string cut = " [cut at 4096 bytes]";
  struct Case {
    const char* name;
    std::string body;
    std::string wantBody;
  } cases[] = {
      {"ShortBodyWhole", "  no such thing \n", "no such thing"},
      {"ControlBytes", std::string(15 << 20, '\x01'), std::string(4096, '\x01') + cut},
      // "a" then two-byte characters: the 4096th byte is the first half of one.
      {"CutCharacterDropped",
       "a" +
           [] {
             std::string text;
             // 'a' followed by 4000 two-byte characters is 8001 bytes. Byte 4096 sits at index
             // 4095, the first half of the 2048th pair, so it is dropped and 'a' plus 2047 pairs
             // (4095 bytes) remain.
             for (int i = 0; i < 4000; ++i) text += "\xC3\xA9";
             return text;
           }(),
       "a" +
           [] {
             std::string text;
             for (int i = 0; i < 2047; ++i) text += "\xC3\xA9";
             return text;
           }() +
           cut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One fault is added for each of the two requests below, the get and the rawRequest.
    fault("", "/failing", statusFault(500, c.body));
    fault("", "/failing", statusFault(500, c.body));
    auto reply = handler_->get(background(), "/failing");
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), "GET /failing -> 500: " + c.wantBody);
    auto raw = handler_->rawRequest(background(), "GET", "/failing", {}, "", {}, "");
    ASSERT_FALSE(raw);
    // A raw request's failure carries the same excerpt as its Body.
    const auto* failure = base::As<mcpserve::backendError>(raw.error());
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->Body, c.wantBody);
    backend_->Faults().Clear();
  }
}

// However the exchange breaks, the failure names the request: a reply cut short in its
// body, or a header line longer than the HTTP library takes.
TEST_F(BackendRequestTest, BrokenRepliesNameTheRequest) {
  struct Case {
    const char* name;
    Fault fault;
    std::string wantCause;  // Found in the text after the prefix.
  } cases[] = {
      {"BodyCutShort",
       [] {
         Fault f;
         f.Kind = FaultKind::Cut;
         f.Status = 200;
         f.Size = 1000;
         f.Body = "[1,";
         return f;
       }(),
       ""},
      {"HeaderLineTooLong",
       [] {
         Fault f = statusFault(200, "{}");
         // 300 << 10 is 307200 bytes in one header line.
         f.HeaderBytes = 300 << 10;
         return f;
       }(),
       "header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fault("", "/broken", c.fault);
    fault("", "/broken", c.fault);
    auto reply = handler_->get(background(), "/broken");
    ASSERT_FALSE(reply);
    std::string text = reply.error().message();
    EXPECT_TRUE(text.starts_with("GET /broken -> transport error: ")) << text;
    EXPECT_NE(text.find(c.wantCause), std::string::npos) << text;
    // However the library reports the overlong header, the text must not claim an out-of-memory
    // cause.
    EXPECT_EQ(text.find("out of memory"), std::string::npos) << text;
    auto raw = handler_->rawRequest(background(), "GET", "/broken", {}, "", {}, "");
    ASSERT_FALSE(raw);
    EXPECT_TRUE(raw.error().message().starts_with("GET /broken -> transport error: "))
        << raw.error().message();
    backend_->Faults().Clear();
  }
}

TEST_F(BackendRequestTest, ReplyLimits) {
  Fault big;
  big.Kind = FaultKind::Oversized;
  // (16 << 20) + 1 is 16777217 bytes, one past 16 MiB; a JSON reply of that size is reported as
  // invalid JSON.
  big.Size = (16 << 20) + 1;
  big.Body = "[1,";
  fault("GET", "/big", big);
  auto reply = handler_->get(background(), "/big");
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().message().starts_with("GET /big returned invalid JSON: "))
      << reply.error().message();

  // A raw reply past its limit (128 MiB) is cut rather than refused; the cut itself is
  // base::http's CutLongReply, tested there with a small limit.
  Fault raw;
  raw.Kind = FaultKind::Oversized;
  // 1 << 20 is a 1 MiB body, far below the raw limit, so it must arrive whole.
  raw.Size = 1 << 20;
  fault("GET", "/raw", raw);
  auto whole = handler_->rawRequest(background(), "GET", "/raw", {}, "", {}, "");
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(whole->Body.size(), std::size_t{1} << 20);
}

TEST_F(BackendRequestTest, TrustedIdentitySendsNoResolution) {
  // A native ID is present, but a trusted identity takes precedence: the session comes from the
  // identity, and the empty log shows no lookup was sent.
  env_.Set("CODEX_THREAD_ID", "native-1");
  identity_ = mcpserve::TrustedIdentity{"s-trusted", "", ""};
  EXPECT_EQ(handler_->sessionID(background()), "s-trusted");
  EXPECT_EQ(backend_->Log().Size(), 0u);
}

TEST_F(BackendRequestTest, NativeSessionResolvedOnceAndCached) {
  // The spaces around " native-1 " are trimmed before the lookup, as the logged query shows.
  env_.Set("CLAUDE_SESSION_ID", " native-1 ").Set("QUORBEL_RUNTIME_SESSION_CAPABILITY", "cap");
  backend_->State().Users().MapNativeSession("native-1", "s1");
  backend_->State().Users().AddSession("s1");
  ASSERT_TRUE(handler_->post(background(), "/me/sessions/s1/input", json::object()));
  ASSERT_TRUE(handler_->get(background(), "/me/sessions"));
  auto log = backend_->Log().All();
  // Three entries: one lookup, then the post and the get, with the get reusing the cached result.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].Target, "/me/sessions/resolve-native?native_session_id=native-1");
  EXPECT_EQ(log[0].Header("Authorization"), "Bearer tok");
  EXPECT_EQ(log[1].Header("X-Quorbel-Session-ID"), "s1");
  EXPECT_EQ(log[2].Path, "/me/sessions");
}

TEST_F(BackendRequestTest, UnknownNativeSessionIsCachedAsEmpty) {
  env_.Set("CODEX_THREAD_ID", "native-unknown").Set("QUORBEL_RUNTIME_SESSION_CAPABILITY", "cap");
  backend_->State().Users().AddSession("s1");
  // A native ID the backend does not know resolves to empty. That empty result is cached, so one
  // lookup is sent and the post carries no session header.
  EXPECT_EQ(handler_->sessionID(background()), "");
  ASSERT_TRUE(handler_->post(background(), "/me/sessions/s1/input", json::object()));
  EXPECT_FALSE(lastRequest().HasHeader("X-Quorbel-Session-ID"));
  EXPECT_EQ(backend_->Log().Matching("GET", "/me/sessions/resolve-native").size(), 1u);
}

TEST_F(BackendRequestTest, FailedResolutionIsAskedAgain) {
  env_.Set("CURSOR_CONVERSATION_ID", "native-2");
  backend_->State().Users().MapNativeSession("native-2", "s2");
  // The fault fails only the first lookup. That failure is not cached, so the second call asks
  // again and gets s2, and the third reuses it, for two lookups in total.
  fault("GET", "/me/sessions/resolve-native", statusFault(500, "down"));
  EXPECT_EQ(handler_->sessionID(background()), "");
  EXPECT_EQ(handler_->sessionID(background()), "s2");
  EXPECT_EQ(handler_->sessionID(background()), "s2");
  EXPECT_EQ(backend_->Log().Matching("GET", "/me/sessions/resolve-native").size(), 2u);
}

TEST_F(BackendRequestTest, AbsoluteRequestURL) {
  std::string base = backend_->URL();
  struct Case {
    const char* name;
    std::string given;
    base::QueryValues query;
    std::string want;
  } cases[] = {
      {"Path", "/me/views", {}, base + "/me/views"},
      {"QueryMerged", "/me/views?b=2&a=1", {{"a", {"3"}}}, base + "/me/views?a=1&a=3&b=2"},
      {"AbsoluteElsewhere",
       "https://files.example.com/f?x=1",
       {},
       "https://files.example.com/f?x=1"},
      {"OtherScheme",
       "ftp://files.example.com/f",
       {},
       "invalid backend request URL: ftp://files.example.com/f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto url = handler_->absoluteRequestURL(c.given, c.query);
    EXPECT_EQ(url ? *url : url.error().message(), c.want);
  }
}

// The account token and the session's capability never leave the backend's origin: the
// same host on another port is another origin.
TEST_F(BackendRequestTest, RawRequestSendsCredentialsOnlyToTheBackend) {
  // A second fake backend on the same host but another port, which is a different origin.
  auto started = FakeBackendServer::Start();
  ASSERT_TRUE(started);
  std::unique_ptr<FakeBackendServer> elsewhere = std::move(*started);
  identity_ = mcpserve::TrustedIdentity{"s1", "", ""};
  env_.Set("QUORBEL_RUNTIME_SESSION_CAPABILITY", "cap");
  backend_->State().Users().AddSession("s1");
  elsewhere->State().Users().AddSession("s1");

  auto own = handler_->rawRequest(background(), "POST", "/me/sessions/s1/input", {}, "{}",
                                  {{"X-Extra", "1"}}, "");
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_EQ(own->StatusCode, 200);
  EXPECT_EQ(lastRequest().Header("Authorization"), "Bearer tok");
  EXPECT_EQ(lastRequest().Header("X-Quorbel-Session-Capability"), "cap");
  EXPECT_FALSE(lastRequest().HasHeader("Content-Type")) << "raw requests add no type";

  // A non-empty token argument replaces the handler's own token in the bearer header.
  ASSERT_TRUE(handler_->rawRequest(background(), "GET", backend_->URL("/me/sessions"), {}, "", {},
                                   "given"));
  EXPECT_EQ(lastRequest().Header("Authorization"), "Bearer given");

  // Even with a given token, a request to the other origin carries no Authorization or session
  // headers.
  auto foreign = handler_->rawRequest(background(), "POST", elsewhere->URL("/me/sessions/s1/input"),
                                      {}, "{}", {{"X-Extra", "1"}}, "given");
  ASSERT_TRUE(foreign) << foreign.error().message();
  auto log = elsewhere->Log().All();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_FALSE(log[0].HasHeader("Authorization"));
  EXPECT_FALSE(log[0].HasHeader("X-Quorbel-Session-ID"));
  EXPECT_FALSE(log[0].HasHeader("X-Quorbel-Session-Capability"));
  EXPECT_EQ(log[0].Header("X-Extra"), "1") << "the caller's own headers still go";
}

}  // namespace
