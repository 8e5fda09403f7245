// The server's wire behaviour, driven through real pipes one frame at a time.
#include "mcpserve/protocol/server.h"

#include <gtest/gtest.h>

#include "server_harness.h"

namespace {

using mcpservetest::CallFrame;
using mcpservetest::HarnessOptions;
using mcpservetest::ServerHarness;
using nlohmann::json;

// Every error answer carries a code, a message and an empty data string; the tests compare whole
// error members against this, so a change to any of the three shows up in every test that uses it.
json errorOf(int code, std::string_view message) {
  return {{"code", code}, {"message", message}, {"data", ""}};
}

// New checks its arguments before serving: both streams are required, and each limit has a
// ceiling. 8388609 is one byte past 8 MiB (8 × 1024 × 1024 = 8388608), and 33 is one past 32. Both
// ceilings themselves are accepted, and negative limits are accepted like zero.
TEST(ServerNewTest, RefusesBadLimitsAndMissingStreams) {
  mcpserve::FdInput input(0);
  mcpserve::FdOutput output(1);
  struct Case {
    const char* name;
    mcpserve::Input* input;
    mcpserve::Output* output;
    std::int64_t frame;
    int inflight;
    const char* want;
  } cases[] = {
      {"NoInput", nullptr, &output, 0, 0, "mcpserve: input and output are required"},
      {"NoOutput", &input, nullptr, 0, 0, "mcpserve: input and output are required"},
      {"FrameOverLimit", &input, &output, 8388609, 0, "mcpserve: frame limit exceeds 8 MiB"},
      {"InflightOverLimit", &input, &output, 0, 33, "mcpserve: in-flight limit exceeds 32"},
      {"LimitsAtMaximum", &input, &output, 8388608, 32, ""},
      {"NegativeMeansDefault", &input, &output, -1, -5, ""},
  };
  // Each case builds its own server. SCOPED_TRACE names the failing case in gtest's output.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = mcpserve::New(c.input, c.output, nullptr, nullptr, c.frame, c.inflight);
    // A success is compared as the empty string, so an expected success that fails prints New's
    // message instead of passing silently.
    EXPECT_EQ(server ? "" : server.error().message(), c.want);
  }
}

// New calls the registry source while it is being built. A source that yields an empty catalogue
// makes New itself fail, not a later listing.
TEST(ServerNewTest, RefusesABadCatalogue) {
  mcpserve::FdInput input(0);
  mcpserve::FdOutput output(1);
  auto server = mcpserve::New(&input, &output, nullptr, nullptr, 0, 0,
                              [] { return mcpserve::NewRegistry({}); });
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().message(), "mcpserve: registry is empty");
}

TEST(ServerFramingTest, LineOfExactlyTheLimitIsAcceptedOneMoreIsRefused) {
  constexpr std::int64_t kLimit = 100;
  ServerHarness h(nullptr, HarnessOptions{.maxFrameBytes = kLimit});
  h.Start();
  std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // The limit counts the line feed. The ping is 40 bytes, 59 spaces pad it to 99, and the feed
  // Send appends makes exactly 100.
  std::string exact = ping + std::string(kLimit - 1 - ping.size(), ' ');  // + line feed = limit
  h.Send(exact);
  EXPECT_EQ(h.ReadLine(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  // One more space makes 101 bytes. The frame is refused unparsed, so the answer's id is null. The
  // ping that follows shows the reader recovers on the next line.
  h.Send(exact + " ");
  EXPECT_EQ(
      h.ReadJSON(),
      (json{{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", errorOf(-32600, "frame too large")}}));
  h.Send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  EXPECT_EQ(h.ReadLine(), R"({"jsonrpc":"2.0","id":2,"result":{}})");
}

// The line is 200000 bytes against a 1000-byte limit, longer than the read buffer. If only the
// buffered part were dropped, the tail would be read as a frame, and the next line would not be
// the ping's answer.
TEST(ServerFramingTest, OversizeLineLongerThanTheBufferIsDiscardedWhole) {
  ServerHarness h(nullptr, HarnessOptions{.maxFrameBytes = 1000});
  h.Start();
  h.Send(std::string(200000, 'x'));
  EXPECT_EQ(h.ReadJSON()["error"]["message"], "frame too large");
  h.Send(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
  EXPECT_EQ(h.ReadLine(), R"({"jsonrpc":"2.0","id":3,"result":{}})");
}

// Empty lines and lines of only spaces, tabs or a carriage return get no answer, and a frame
// ending in CRLF is still parsed. The last frame has no line feed: it is handled when input ends,
// and its answer is read after Serve returns.
TEST(ServerFramingTest, BlankLinesAreSkippedAndAFinalLineWithoutFeedIsHandled) {
  ServerHarness h;
  h.Start();
  h.WriteRaw(
      "\n   \t\r\n"
      R"({"jsonrpc":"2.0","id":4,"method":"ping"})"
      "\r\n");
  EXPECT_EQ(h.ReadLine(), R"({"jsonrpc":"2.0","id":4,"result":{}})");
  h.WriteRaw(R"({"jsonrpc":"2.0","id":5,"method":"ping"})");
  h.EndInput();
  EXPECT_FALSE(h.Wait());
  EXPECT_EQ(h.RemainingLines(),
            std::vector<std::string>{R"({"jsonrpc":"2.0","id":5,"result":{}})"});
}

// A requested protocol version the server knows is echoed back. Anything else falls back to the
// latest: an unknown date, a missing field, a number, or params that are a list. In the last case,
// numbers too large for a double elsewhere in params still leave the requested version readable.
TEST(ServerHandshakeTest, ProtocolVersionEchoTable) {
  struct Case {
    const char* name;
    const char* params;
    const char* want;
  } cases[] = {
      {"Echo20241105", R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
      {"Echo20250326", R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
      {"Echo20250618", R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
      {"Latest", R"({"protocolVersion":"2025-11-25"})", "2025-11-25"},
      {"UnknownDate", R"({"protocolVersion":"2099-01-01"})", "2025-11-25"},
      {"Absent", R"({"capabilities":{}})", "2025-11-25"},
      {"NotText", R"({"protocolVersion":20250618})", "2025-11-25"},
      {"ParamsList", R"([1])", "2025-11-25"},
      {"HugeNumberElsewhere",
       R"({"protocolVersion":"2025-06-18","capabilities":{"x":1e400},"clientInfo":-1e400})",
       "2025-06-18"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerHarness h;
    h.Start();
    h.Send(std::string(R"({"jsonrpc":"2.0","id":"a","method":"initialize","params":)") + c.params +
           "}");
    json answer = h.ReadJSON();
    EXPECT_EQ(answer["id"], "a");
    EXPECT_EQ(answer["result"]["protocolVersion"], c.want);
  }
}

// The whole line is compared byte for byte, so member order and the absence of spaces are part of
// what clients receive.
TEST(ServerHandshakeTest, InitializeResultBytes) {
  ServerHarness h;
  h.Start();
  h.Send(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
  EXPECT_EQ(h.ReadLine(),
            R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18","capabilities":)"
            R"({"experimental":{},"prompts":{"listChanged":false},"resources":{"subscribe":false,)"
            R"("listChanged":false},"tools":{"listChanged":false}},"serverInfo":{"name":"quorbel",)"
            R"("version":"1.26.0"}}})");
}

// Without params the first initialize is refused, yet the second is refused as already completed
// and prompts/list is answered. The first call therefore still marked the server initialised.
TEST(ServerHandshakeTest, InitializeWithoutParamsStillInitialises) {
  ServerHarness h;
  h.Start();
  h.Send(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
  EXPECT_EQ(h.ReadJSON()["error"], errorOf(-32600, "Invalid request parameters"));
  h.Send(R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{}})");
  EXPECT_EQ(h.ReadJSON()["error"], errorOf(-32600, "initialize already completed"));
  h.Send(R"({"jsonrpc":"2.0","id":3,"method":"prompts/list"})");
  EXPECT_EQ(h.ReadLine(), R"({"jsonrpc":"2.0","id":3,"result":{"prompts":[]}})");
}

// All steps share one server and run in order, so every step after Initialize sees an initialised
// server. Before that, ping is answered but listing and calling are refused with -32602.
TEST(ServerMethodsTest, AnswersBeforeAndAfterInitialisation) {
  struct Step {
    const char* name;
    const char* frame;
    const char* want;  // Empty: no answer.
  } steps[] = {
      {"PingBefore", R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {"ListBefore", R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"Invalid request parameters","data":""}})"},
      {"CallBefore",
       R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"get_workspace"}})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"Invalid request parameters","data":""}})"},
      {"NotificationBefore", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {"Initialize", R"({"jsonrpc":"2.0","id":4,"method":"initialize","params":{}})", nullptr},
      {"PingAfter", R"({"jsonrpc":"2.0","id":5,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":5,"result":{}})"},
      {"Prompts", R"({"jsonrpc":"2.0","id":6,"method":"prompts/list"})",
       R"({"jsonrpc":"2.0","id":6,"result":{"prompts":[]}})"},
      {"Resources", R"({"jsonrpc":"2.0","id":7,"method":"resources/list","params":{"cursor":"x"}})",
       R"({"jsonrpc":"2.0","id":7,"result":{"resources":[]}})"},
      {"Templates", R"({"jsonrpc":"2.0","id":8,"method":"resources/templates/list"})",
       R"({"jsonrpc":"2.0","id":8,"result":{"resourceTemplates":[]}})"},
      {"UnknownMethod", R"({"jsonrpc":"2.0","id":9,"method":"sampling/create"})",
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32602,"message":"Invalid request parameters","data":""}})"},
      {"OldVersionWithID", R"({"jsonrpc":"1.0","id":3,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"invalid request","data":""}})"},
      {"OldVersionWithoutID", R"({"jsonrpc":"1.0","method":"ping"})", ""},
      {"NotificationAfter", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {"NotificationWithID", R"({"jsonrpc":"2.0","id":12,"method":"notifications/progress"})", ""},
      {"OldVersionNotificationWithID",
       R"({"jsonrpc":"1.0","id":13,"method":"notifications/initialized"})",
       R"({"jsonrpc":"2.0","id":13,"error":{"code":-32600,"message":"invalid request","data":""}})"},
      {"EmptyMethod", R"({"jsonrpc":"2.0","id":10,"method":""})",
       R"({"jsonrpc":"2.0","id":10,"error":{"code":-32600,"message":"invalid request","data":""}})"},
      {"NotJSON", R"({"jsonrpc":)",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error","data":""}})"},
      {"MethodNotText", R"({"jsonrpc":"2.0","id":11,"method":5})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error","data":""}})"},
      {"TopLevelList", R"([1,2])",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error","data":""}})"},
      {"RequestWithoutID", R"({"jsonrpc":"2.0","method":"ping"})", ""},
      {"IDKeptAsSent", R"({"jsonrpc":"2.0","id": "x<&>\u00e9" ,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":"x<&>\u00e9","result":{}})"},
      {"FractionalID", R"({"jsonrpc":"2.0","id":1.50,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":1.50,"result":{}})"},
  };
  ServerHarness h;
  h.Start();
  // A null want means the answer is read and discarded. An empty want means nothing may arrive
  // within Silent's 200 ms. Anything else must match the next line exactly.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    h.Send(s.frame);
    if (s.want == nullptr) {
      h.ReadLine();
    } else if (*s.want == '\0') {
      EXPECT_TRUE(h.Silent());
    } else {
      EXPECT_EQ(h.ReadLine(), s.want);
    }
  }
}

// The answer is the registry's own tools/list frame, given the id's raw text, quotes included. The
// cursor in params does not change it. The catalogue lists 21 tools.
TEST(ServerMethodsTest, ToolsListIsTheCatalogueFrame) {
  ServerHarness h;
  h.StartInitialized();
  h.Send(R"({"jsonrpc":"2.0","id":"L","method":"tools/list","params":{"cursor":"next"}})");
  std::optional<std::string> line = h.ReadLine();
  ASSERT_TRUE(line);
  auto registry = mcpserve::DefaultRegistry();
  ASSERT_TRUE(registry);
  EXPECT_EQ(*line + "\n", registry->ToolsListResponse(R"("L")"));
  json frame = json::parse(*line);
  EXPECT_EQ(frame["result"]["tools"].size(), 21u);
}

// The registry source is called again after New: tools/list and tools/call each fetch the
// catalogue. When a later fetch fails, both answer -32000 "handler failed" rather than ending the
// server.
TEST(ServerMethodsTest, ListingFailsWhenTheCatalogueBreaksLater) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  HarnessOptions options;
  options.registry = [calls]() -> base::Result<mcpserve::Registry> {
    // fetch_add returns the count before this call, so only the first call, the one New makes,
    // gets the default catalogue.
    if (calls->fetch_add(1) == 0) return mcpserve::DefaultRegistry();
    return base::Fail(base::New("catalogue gone"));
  };
  ServerHarness h(nullptr, options);
  h.StartInitialized();
  h.Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  EXPECT_EQ(h.ReadJSON()["error"], errorOf(-32000, "handler failed"));
  h.Send(CallFrame("2", "get_workspace"));
  EXPECT_EQ(h.ReadJSON()["error"], errorOf(-32000, "handler failed"));
}

// Before initialisation, shutdown is answered with only jsonrpc and id, no result, and Serve
// returns with no error although input is still open.
TEST(ServerLifecycleTest, ShutdownBeforeInitialisationEndsAtOnce) {
  ServerHarness h;
  h.Start();
  h.Send(R"({"jsonrpc":"2.0","id":7,"method":"shutdown"})");
  EXPECT_EQ(h.ReadLine(), R"({"jsonrpc":"2.0","id":7})");
  EXPECT_FALSE(h.Wait());
}

// Each case is a fresh server that is initialised and then shut down. The frame sent after
// shutdown is what lets Serve notice the close and return.
TEST(ServerLifecycleTest, ShutdownAfterInitialisationEndsAtTheNextConcurrentFrame) {
  struct Case {
    const char* name;
    const char* next;
    const char* answer;  // Null: left unanswered.
  } cases[] = {
      // Whether the loop reads it before it sees the close depends on the request thread's
      // timing; when it is read, it is answered.
      {"OrderedFrameMayStillBeAnswered",
       R"({"jsonrpc":"2.0","id":8,"method":"initialize","params":{}})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32600,"message":"initialize already completed","data":""}})"},
      {"ConcurrentFrameIsLeftUnanswered", R"({"jsonrpc":"2.0","id":9,"method":"ping"})", nullptr},
      {"IgnoredNotificationEndsItToo", R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerHarness h;
    h.StartInitialized();
    h.Send(R"({"jsonrpc":"2.0","id":7,"method":"shutdown"})");
    EXPECT_EQ(h.ReadLine(), R"({"jsonrpc":"2.0","id":7})");
    h.Send(c.next);
    EXPECT_FALSE(h.Wait()) << "ends without the end of input";
    // Any line left must be that case's answer. An empty list also passes, because in the first
    // case the frame may be read before or after the close.
    for (const std::string& line : h.RemainingLines()) {
      EXPECT_EQ(line, c.answer == nullptr ? "" : c.answer);
    }
  }
}

// The context is cancelled after the first ping, but pings before initialisation are still
// answered. After Initialize, the next ping ends Serve unanswered, with no error.
TEST(ServerLifecycleTest, CancelledContextEndsAtTheNextConcurrentFrame) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ServerHarness h;
  h.Start(ctx);
  h.Send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  h.ReadLine();
  cancel();
  h.Send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  EXPECT_EQ(h.ReadLine(), R"({"jsonrpc":"2.0","id":2,"result":{}})")
      << "before initialisation the context is not looked at";
  h.Initialize();
  h.Send(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
  EXPECT_FALSE(h.Wait());
  EXPECT_TRUE(h.RemainingLines().empty());
}

// Close is called twice before Serve has started, and Serve then returns at once with no error,
// without input having ended.
TEST(ServerLifecycleTest, CloseIsIdempotent) {
  ServerHarness h;
  h.server().Close();
  h.server().Close();
  h.Start();
  EXPECT_FALSE(h.Wait());
}

// A read failure ends Serve with that failure.
class FailingInput final : public mcpserve::Input {
 public:
  // WaitReadable always reports data, so Serve goes straight to Read, which fails on every call.
  base::Result<std::size_t> Read(char*, std::size_t) override {
    return base::Fail(base::New("read: input/output error"));
  }
  bool WaitReadable(std::chrono::milliseconds) override { return true; }
};

// The read's error is returned by Serve with its message unchanged.
TEST(ServerLifecycleTest, ReadFailureIsReturned) {
  FailingInput input;
  mcpserve::FdOutput output(1);
  auto server = mcpserve::New(&input, &output, nullptr, nullptr, 0, 0);
  ASSERT_TRUE(server);
  base::Error err = (*server)->Serve(base::Context::Background());
  EXPECT_EQ(err.message(), "read: input/output error");
}

// The harness ignores SIGPIPE, so writes to the closed end fail instead of killing the process.
// Serve keeps reading after those failures, and still returns no error when input ends.
TEST(ServerLifecycleTest, ClosedOutputDoesNotKillTheServer) {
  ServerHarness h;
  h.Start();
  h.CloseClientOutputEnd();
  h.Initialize();  // Its answer meets a closed pipe: EPIPE, not SIGPIPE.
  h.Send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  h.EndInput();
  EXPECT_FALSE(h.Wait());
}

}  // namespace
