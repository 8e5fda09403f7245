/*
 * Tests base::http::Client::Do against an in-process loopback HTTP server from cpp-httplib. The
 * handlers set in SetUp echo requests, repeat headers, send fixed or chunked bodies, return chosen
 * statuses, stall, stream without end, hang, report the peer port and parse multipart forms. The
 * cases check headers, methods and bodies, HEAD, reply limits that fail or cut, error bodies,
 * streaming to a Sink, cancellation, timeout, connection reuse, concurrency, request validation,
 * and that no client socket reaches a child process. Each test shares one Client across its
 * requests, so kept connections carry from one request to the next.
 */
#include "base/http/client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

#include "base/concurrency/context.h"
#include "base/http/errors.h"
#include "base/processes/exec.h"
#include "support/loopback_server.h"

namespace {

using base::http::BodyReadError;
using base::http::Client;
using base::http::FindHeader;
using base::http::Request;
using base::http::Response;
using namespace std::chrono_literals;

std::size_t sizeParam(const httplib::Request& req, const char* name) {
  // A missing parameter counts as 0.
  return req.has_param(name) ? std::stoul(req.get_param_value(name)) : 0;
}

class HttpClientTest : public testing::Test {
 protected:
  void SetUp() override {
    httplib::Server& s = server_.server();
    // The echo handler returns the request it received as a body that ParseEcho reads back.
    server_.ServeEcho("/echo");
    s.Get("/reply-headers", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Reply", "first");
      // Both values are kept and sent as two separate headers.
      res.set_header("X-Reply", "second");
      res.set_content("", "text/plain");
    });
    s.Get("/bytes", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(sizeParam(req, "n"), 'x'), "application/octet-stream");
    });
    s.Get("/chunked", [](const httplib::Request& req, httplib::Response& res) {
      std::size_t total = sizeParam(req, "n");
      res.set_chunked_content_provider(
          "application/octet-stream", [total](std::size_t offset, httplib::DataSink& sink) {
            // Each call writes up to 1000 'c' bytes until the total is reached and then ends the
            // stream; for n=1001 that is 1000, then 1, then done.
            std::size_t n = std::min<std::size_t>(1000, total - offset);
            if (n > 0) return sink.write(std::string(n, 'c').data(), n);
            sink.done();
            return true;
          });
    });
    s.Get("/status", [](const httplib::Request& req, httplib::Response& res) {
      res.status = static_cast<int>(sizeParam(req, "code"));
      res.set_content(std::string(sizeParam(req, "n"), 'e'), "text/plain");
    });
    s.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider(
          "text/plain", [this](std::size_t offset, httplib::DataSink& sink) {
            // The first call sends "hello". Later calls send nothing, pausing 20 ms each, and
            // Pause's result decides whether the stream goes on.
            if (offset == 0) return sink.write("hello", 5);
            return server_.Pause(20ms);  // No more data until the server stops.
          });
    });
    s.Get("/endless", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](std::size_t, httplib::DataSink& sink) {
        std::string chunk(16 * 1024, 'z');
        // Sends 16 KiB chunks until the server starts stopping or a write fails.
        return !server_.Stopping().Fired() && sink.write(chunk.data(), chunk.size());
      });
    });
    s.Get("/hang", [this](const httplib::Request&, httplib::Response& res) {
      server_.Pause(60s);
      res.set_content("late", "text/plain");
    });
    s.Get("/peer", [](const httplib::Request& req, httplib::Response& res) {
      // The client's source port identifies its connection, so equal ports mean the same
      // connection.
      res.set_content(std::to_string(req.remote_port), "text/plain");
    });
    s.Post("/form", [](const httplib::Request& req, httplib::Response& res) {
      std::string text;
      // One line per uploaded part: name, filename, content type and content.
      for (const auto& [name, file] : req.files)
        text += name + "|" + file.filename + "|" + file.content_type + "|" + file.content + "\n";
      res.set_content(text, "text/plain");
    });
    server_.Start();
  }

  // The Method is left unset, and the echo shows it goes out as GET.
  Request get(std::string_view path) {
    Request request;
    request.URL = server_.URL(path);
    return request;
  }

  testsupport::LoopbackServer server_;
  Client client_;  // After the server: goes first, closing its kept connections.
};

TEST_F(HttpClientTest, HeadersRoundTrip) {
  Request request = get("/echo");
  request.Headers = {
      {"Authorization", "Bearer t0k"}, {"X-Empty", ""}, {"Accept", "application/json"}};
  base::Result<Response> reply = client_.Do(base::Context::Background(), request);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->Status, 200);
  EXPECT_EQ(reply->URL, request.URL);
  testsupport::EchoedRequest echo = testsupport::ParseEcho(reply->Body);
  EXPECT_EQ(echo.Method, "GET");
  // FindHeader matches names regardless of case and returns an empty optional when the header is
  // absent.
  EXPECT_EQ(FindHeader(echo.Headers, "authorization"), "Bearer t0k");
  EXPECT_EQ(FindHeader(echo.Headers, "Accept"), "application/json");
  EXPECT_FALSE(FindHeader(echo.Headers, "Content-Type")) << "a GET has no body";

  reply = client_.Do(base::Context::Background(), get("/reply-headers"));
  ASSERT_TRUE(reply) << reply.error().message();
  std::vector<std::string> replies;
  // Repeated headers keep their order in the reply.
  for (const base::http::Header& header : reply->Headers)
    if (header.Name == "X-Reply") replies.push_back(header.Value);
  EXPECT_EQ(replies, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(FindHeader(reply->Headers, "content-type"), "text/plain");
}

TEST_F(HttpClientTest, MethodsCarryTheirBodies) {
  struct Case {
    const char* name;
    const char* method;
    std::string body;
    std::vector<base::http::Header> headers;
    const char* wantContentType;  // nullptr: none sent
  };
  // Content-Type goes out only when the caller sets it. The 2 MiB body checks that no Expect
  // header is added, which libcurl does for large uploads by default.
  const Case cases[] = {
      {"PostWithoutContentTypeGetsNone", "POST", "{\"a\":1}", {}, nullptr},
      {"PostKeepsTheCallersContentType",
       "POST",
       "{}",
       {{"Content-Type", "application/json"}},
       "application/json"},
      {"EmptyPost", "POST", "", {}, nullptr},
      {"Put", "PUT", "put body", {}, nullptr},
      {"Patch", "PATCH", "patch body", {}, nullptr},
      {"DeleteWithoutBody", "DELETE", "", {}, nullptr},
      {"LargeBodyWithoutExpect", "POST", std::string(2 << 20, 'b'), {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request request = get("/echo");
    request.Method = c.method;
    request.Body = c.body;
    request.Headers = c.headers;
    base::Result<Response> reply = client_.Do(base::Context::Background(), request);
    ASSERT_TRUE(reply) << reply.error().message();
    testsupport::EchoedRequest echo = testsupport::ParseEcho(reply->Body);
    EXPECT_EQ(echo.Method, c.method);
    EXPECT_EQ(echo.Body, c.body);
    EXPECT_FALSE(FindHeader(echo.Headers, "Expect"));
    std::optional<std::string_view> contentType = FindHeader(echo.Headers, "Content-Type");
    if (c.wantContentType == nullptr) {
      // The message after << is only evaluated on failure, when contentType holds a value.
      EXPECT_FALSE(contentType) << *contentType;
    } else {
      EXPECT_EQ(contentType, c.wantContentType);
    }
  }
}

TEST_F(HttpClientTest, HeadReadsNoBody) {
  // The Content-Length of 100 arrives while the body stays empty, so the client must not wait for
  // 100 bytes after a HEAD.
  Request request = get("/bytes?n=100");
  request.Method = "HEAD";
  base::Result<Response> reply = client_.Do(base::Context::Background(), request);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->Status, 200);
  EXPECT_EQ(reply->Body, "");
  EXPECT_EQ(FindHeader(reply->Headers, "Content-Length"), "100");
}

// With a 1000-byte limit, exactly 1000 bytes pass and 1001 fail, for fixed-length and chunked
// bodies and with or without a sink. The failure is a ReplyTooLargeError that is also a
// BodyReadError with status 200, because the headers had already arrived.
TEST_F(HttpClientTest, ReplyLimitIsEnforcedWhileReading) {
  struct Case {
    const char* name;
    const char* path;
    bool sink;
    bool wantOK;
  };
  const Case cases[] = {
      {"ExactlyAtTheLimit", "/bytes?n=1000", false, true},
      {"OneByteOver", "/bytes?n=1001", false, false},
      {"ChunkedAtTheLimit", "/chunked?n=1000", false, true},
      {"ChunkedOneByteOver", "/chunked?n=1001", false, false},
      {"SinkAtTheLimit", "/chunked?n=1000", true, true},
      {"SinkOneByteOver", "/bytes?n=1001", true, false},
      {"FarOver", "/chunked?n=500000", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request request = get(c.path);
    request.ReplyLimit = 1000;
    std::string sunk;
    if (c.sink) {
      request.Sink = [&sunk](std::string_view chunk) {
        sunk.append(chunk);
        return base::Error();
      };
    }
    base::Result<Response> reply = client_.Do(base::Context::Background(), request);
    EXPECT_LE(sunk.size(), 1000u) << "the sink never sees more than the limit";
    if (c.wantOK) {
      ASSERT_TRUE(reply) << reply.error().message();
      // With a sink, the body goes to the sink instead of Body.
      EXPECT_EQ((c.sink ? sunk : reply->Body).size(), 1000u);
      continue;
    }
    ASSERT_FALSE(reply);
    const auto* tooLarge = base::As<base::http::ReplyTooLargeError>(reply.error());
    ASSERT_NE(tooLarge, nullptr) << reply.error().message();
    EXPECT_EQ(tooLarge->Limit, 1000);
    EXPECT_EQ(reply.error().message(), "response exceeds 1000 bytes");
    const auto* bodyError = base::As<BodyReadError>(reply.error());
    ASSERT_NE(bodyError, nullptr);
    EXPECT_EQ(bodyError->Status, 200);
  }
}

// CutLongReply keeps the first ReplyLimit bytes and sets BodyTruncated instead of failing.
TEST_F(HttpClientTest, LongRepliesCutWhenAsked) {
  struct Case {
    const char* name;
    const char* path;
    std::size_t wantSize;
    bool wantTruncated;
  };
  const Case cases[] = {
      {"ExactlyAtTheLimit", "/bytes?n=1000", 1000, false},
      {"OneByteOver", "/bytes?n=1001", 1000, true},
      {"ChunkedFarOver", "/chunked?n=500000", 1000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request request = get(c.path);
    request.ReplyLimit = 1000;
    request.CutLongReply = true;
    base::Result<Response> reply = client_.Do(base::Context::Background(), request);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->Status, 200);
    EXPECT_EQ(reply->Body.size(), c.wantSize);
    EXPECT_EQ(reply->BodyTruncated, c.wantTruncated);
  }
}

// Non-2xx replies succeed whatever their size. Their body is cut at 8192 bytes here, with
// BodyTruncated set beyond that. A 302 is returned as is, not followed.
TEST_F(HttpClientTest, ErrorBodiesAreCutNotFailed) {
  struct Case {
    const char* name;
    int status;
    std::size_t size;
    std::size_t wantSize;
    bool wantTruncated;
  };
  const Case cases[] = {
      {"SmallNotFound", 404, 100, 100, false},
      {"ExactlyAtTheLimit", 500, 8192, 8192, false},
      {"OverTheLimit", 500, 100000, 8192, true},
      {"RedirectNotFollowed", 302, 9000, 8192, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request request =
        get("/status?code=" + std::to_string(c.status) + "&n=" + std::to_string(c.size));
    request.ReplyLimit = 10;  // Applies to 2xx bodies only.
    bool sinkCalled = false;
    request.Sink = [&sinkCalled](std::string_view) {
      sinkCalled = true;
      return base::Error();
    };
    base::Result<Response> reply = client_.Do(base::Context::Background(), request);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->Status, c.status);
    EXPECT_EQ(reply->Body.size(), c.wantSize);
    EXPECT_EQ(reply->BodyTruncated, c.wantTruncated);
    EXPECT_FALSE(sinkCalled) << "an error body is never streamed";
  }
}

TEST_F(HttpClientTest, SinkGetsTheWholeBody) {
  // 3000000 bytes arrive in 1000-byte chunks, exactly at the limit; all go to the sink and none to
  // Body.
  Request request = get("/chunked?n=3000000");
  request.ReplyLimit = 3000000;
  std::size_t received = 0;
  bool onlyC = true;
  request.Sink = [&](std::string_view chunk) {
    received += chunk.size();
    onlyC = onlyC && chunk.find_first_not_of('c') == std::string_view::npos;
    return base::Error();
  };
  base::Result<Response> reply = client_.Do(base::Context::Background(), request);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(received, 3000000u);
  EXPECT_TRUE(onlyC);
  EXPECT_EQ(reply->Body, "") << "a streamed body is not buffered too";
}

TEST_F(HttpClientTest, SinkFailureAbortsTheTransfer) {
  const base::Error diskFull = base::Sentinel("disk full");
  Request request = get("/endless");
  int calls = 0;
  // The sink fails on its first chunk. Do returns that same error wrapped as a BodyReadError and
  // never calls the sink again; the 30-second timeout only bounds the endless stream.
  request.Sink = [&](std::string_view) {
    ++calls;
    return diskFull;
  };
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
  base::Result<Response> reply = client_.Do(ctx, request);
  cancel();
  ASSERT_FALSE(reply);
  EXPECT_TRUE(base::Is(reply.error(), diskFull)) << reply.error().message();
  EXPECT_EQ(reply.error().message(), "disk full");
  EXPECT_NE(base::As<BodyReadError>(reply.error()), nullptr);
  EXPECT_EQ(calls, 1);
}

TEST_F(HttpClientTest, CancellationEndsTheRequestPromptly) {
  struct Case {
    const char* name;
    const char* path;
    bool cancelBeforeStart;
  };
  const Case cases[] = {
      {"MidBody", "/stall", false},
      {"BeforeTheReply", "/hang", false},
      {"AlreadyCancelled", "/echo", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    if (c.cancelBeforeStart) cancel();
    Request request = get(c.path);
    base::Signal firstBytes;
    request.Sink = [&firstBytes](std::string_view) {
      firstBytes.Fire();
      return base::Error();
    };
    // Written by the canceller thread and read here after the join.
    std::atomic<std::chrono::steady_clock::time_point> cancelledAt{};
    // /stall waits until the first bytes reach the sink, so the cancel lands mid-body. /hang
    // cancels after 50 ms, before any reply. AlreadyCancelled cancels before Do is called.
    std::thread canceller([&, cancelFn = cancel] {
      if (std::string_view(c.path) == "/stall") {
        firstBytes.WaitUntil(std::chrono::steady_clock::now() + 10s);
      } else {
        std::this_thread::sleep_for(50ms);
      }
      cancelledAt = std::chrono::steady_clock::now();
      cancelFn();
    });
    base::Result<Response> reply = client_.Do(ctx, request);
    auto returnedAt = std::chrono::steady_clock::now();
    canceller.join();
    ASSERT_FALSE(reply);
    EXPECT_TRUE(base::Is(reply.error(), base::ErrCanceled)) << reply.error().message();
    if (!c.cancelBeforeStart) {
      // Timing is only measured where the cancel happens during Do.
      EXPECT_LT(returnedAt - cancelledAt.load(), 2s);
    }
    // Only a request cancelled after its headers arrived gives a BodyReadError.
    EXPECT_EQ(base::As<BodyReadError>(reply.error()) != nullptr,
              std::string_view(c.name) == "MidBody");
  }
}

TEST_F(HttpClientTest, TimeoutEndsASlowRequest) {
  Request request = get("/hang");
  // The per-request Timeout ends the hang with ErrTimeout, although the context itself is never
  // cancelled.
  request.Timeout = 200ms;
  auto started = std::chrono::steady_clock::now();
  base::Result<Response> reply = client_.Do(base::Context::Background(), request);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(base::Is(reply.error(), base::http::ErrTimeout)) << reply.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST_F(HttpClientTest, MultipartFormParsesOnTheServer) {
  Request request = get("/form");
  request.Method = "POST";
  // Each part is name, content, filename and content type. The file's 7-byte content includes a
  // zero byte, so its length is given explicitly.
  request.Form = base::http::MultipartForm{{
      {"purpose", "attachment", "", ""},
      {"file", std::string("bin\0ary", 7), "notes.txt", "text/plain"},
  }};
  base::Result<Response> reply = client_.Do(base::Context::Background(), request);
  ASSERT_TRUE(reply) << reply.error().message();
  // The server lists parts ordered by name, so "file" comes before "purpose".
  EXPECT_EQ(reply->Body,
            "file|notes.txt|text/plain|" + std::string("bin\0ary", 7) + "\npurpose|||attachment\n");
}

TEST_F(HttpClientTest, ConnectionsAreReused) {
  std::vector<std::string> ports;
  for (int i = 0; i < 3; ++i) {
    base::Result<Response> reply = client_.Do(base::Context::Background(), get("/peer"));
    ASSERT_TRUE(reply) << reply.error().message();
    ports.push_back(reply->Body);
  }
  // Three replies from one source port show one kept connection serving all three requests.
  EXPECT_EQ(ports[0], ports[1]);
  EXPECT_EQ(ports[1], ports[2]);
}

// Six threads send ten POSTs each through one Client. Every body "t/i" is unique, so a reply
// matched to the wrong request counts as a failure.
TEST_F(HttpClientTest, ConcurrentRequestsFromManyThreads) {
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        Request request = get("/echo");
        request.Method = "POST";
        request.Body = std::to_string(t) + "/" + std::to_string(i);
        base::Result<Response> reply = client_.Do(base::Context::Background(), request);
        if (!reply || testsupport::ParseEcho(reply->Body).Body != request.Body) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
}

TEST_F(HttpClientTest, TransportFailureHasNoStatus) {
  Request request;
  // Nothing listens on port 1, so the connection fails before any reply and the error is not a
  // BodyReadError.
  request.URL = "http://127.0.0.1:1/nothing-listens-here";
  base::Result<Response> reply = client_.Do(base::Context::Background(), request);
  ASSERT_FALSE(reply);
  EXPECT_EQ(base::As<BodyReadError>(reply.error()), nullptr);
  EXPECT_FALSE(reply.error().message().empty());
}

TEST_F(HttpClientTest, InvalidRequestsAreRefusedBeforeSending) {
  struct Case {
    const char* name;
    Request request;
  };
  // Starts from a valid echo request and applies one change to it.
  auto with = [this](auto change) {
    Request request = get("/echo");
    change(request);
    return request;
  };
  const Case cases[] = {
      {"NotAURL", with([](Request& r) { r.URL = "not a url"; })},
      {"FileScheme", with([](Request& r) { r.URL = "file:///etc/passwd"; })},
      {"NoHost", with([](Request& r) { r.URL = "http:///path"; })},
      // libcurl alone would send these to the host after the slashes.
      {"OneSlash", with([](Request& r) { r.URL.replace(0, 7, "http:/"); })},
      {"ThreeSlashes", with([](Request& r) { r.URL.replace(0, 7, "http:///"); })},
      {"HeaderValueWithNewline", with([](Request& r) {
         r.Headers = {{"X-A", "a\r\nX-B: b"}};
       })},
      {"HeaderNameWithSpace", with([](Request& r) {
         r.Headers = {{"X A", "a"}};
       })},
      {"EmptyHeaderName", with([](Request& r) {
         r.Headers = {{"", "a"}};
       })},
      {"MethodWithSpace", with([](Request& r) { r.Method = "GET /x"; })},
      {"BodyAndForm", with([](Request& r) {
         r.Body = "x";
         r.Form = base::http::MultipartForm{};
       })},
      {"NegativeReplyLimit", with([](Request& r) { r.ReplyLimit = -1; })},
      {"NegativeErrorBodyLimit", with([](Request& r) { r.ErrorBodyLimit = -1; })},
      {"NegativeRedirects", with([](Request& r) { r.MaxRedirects = -1; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each follows a request that went through: a URL that passed before must not let
    // another one through unchecked.
    ASSERT_TRUE(client_.Do(base::Context::Background(), get("/echo")));
    base::Result<Response> reply = client_.Do(base::Context::Background(), c.request);
    ASSERT_FALSE(reply);
    EXPECT_FALSE(reply.error().message().empty());
    // The error message must not quote the rejected header value.
    EXPECT_EQ(reply.error().message().find("a\r\n"), std::string::npos) << "values stay out";
  }
}

// No socket of the client (the kept connection, libcurl's own wake-up pair and
// resolver pairs) reaches a child started while they are open.
TEST_F(HttpClientTest, NoSocketReachesAChild) {
  // Two requests leave a kept connection open while the child is started.
  for (int i = 0; i < 2; ++i) {
    base::Result<Response> reply = client_.Do(base::Context::Background(), get("/peer"));
    ASSERT_TRUE(reply) << reply.error().message();
  }
  base::exec::Command list;
  list.Argv = {"sh", "-c", "ls /proc/$$/fd"};
  base::Result<base::exec::Output> listed = base::exec::Run(base::Context::Background(), list);
  ASSERT_TRUE(listed) << listed.error().message();
  // The child sees only descriptors 0, 1 and 2.
  EXPECT_EQ(listed->Stdout, "0\n1\n2\n");
}

}  // namespace
