// `tools/call` through the wire: checking, deadlines, results and failures of the handler.
#include <gtest/gtest.h>

#include "server_harness.h"

namespace {

using mcpservetest::CallFrame;
using mcpservetest::HarnessOptions;
using mcpservetest::ServerHarness;
using nlohmann::json;

// The text and isError of a tools/call answer.
struct ToolAnswer {
  // The text of the single content entry of a tools/call result.
  std::string text;
  // Read from result.isError; a default-built answer means a successful call.
  bool isError = false;
  // Defaulted equality lets one EXPECT_EQ check the text and the flag together.
  bool operator==(const ToolAnswer&) const = default;
};
// Lets gtest print a mismatching answer as "ok: ..." or "error: ..." instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const ToolAnswer& a) {
  return os << (a.isError ? "error: " : "ok: ") << a.text;
}

// Takes a parsed answer frame. at("result") throws when the frame is a JSON-RPC error, so a
// protocol error fails the test instead of passing through as a tool answer.
ToolAnswer toolAnswer(const json& frame) {
  const json& result = frame.at("result");
  // A failing EXPECT does not stop the function, so content[0] is still read below.
  EXPECT_EQ(result.at("content").size(), 1u);
  EXPECT_EQ(result["content"][0]["type"], "text");
  // get<bool> throws if isError is absent or not a boolean, so every answer here must carry the
  // flag.
  return {result["content"][0]["text"].get<std::string>(), result["isError"].get<bool>()};
}

// The cases show get_workspace answering with its arguments reindented, so passing cases reveal
// what reached the handler. Failing cases show that refusals come back as tool results with
// isError set, not as JSON-RPC errors.
TEST(ServerToolCallTest, CheckedBeforeTheHandlerRuns) {
  // Validation failures are prefixed with "Error executing tool <name>: "; the body matches
  // kOneMissing in the argument-checking tests.
  std::string missingRule =
      "Error executing tool record_session_user_rule: 1 validation errors for "
      "record_session_user_ruleArguments\nrule\n  Field required [type=missing, "
      "input_value={}, input_type=dict]\n    For further information visit "
      "https://errors.pydantic.dev/2.12/v/missing";
  struct Case {
    const char* name;
    std::string frame;
    ToolAnswer want;
  } cases[] = {
      {"AbsentArgumentsRunWithEmptyObject", CallFrame("1", "get_workspace", ""), {"{}", false}},
      {"ArgumentsReachTheHandler",
       CallFrame("2", "get_workspace", R"(,"arguments":{"extra": [1, 2]})"),
       {"{\n  \"extra\": [\n    1,\n    2\n  ]\n}", false}},
      {"NullArguments",
       CallFrame("3", "get_workspace", R"(,"arguments":null)"),
       {"Error executing tool get_workspace: arguments must be an object", true}},
      {"ListArguments",
       CallFrame("4", "get_workspace", R"(,"arguments":[])"),
       {"Error executing tool get_workspace: arguments must be an object", true}},
      {"UnknownTool", CallFrame("5", "no_such_tool"), {"Unknown tool: no_such_tool", true}},
      {"NameNotTrimmedForLookup",
       CallFrame("6", " get_workspace"),
       {"Unknown tool:  get_workspace", true}},
      {"MissingRequired", CallFrame("7", "record_session_user_rule"), {missingRule, true}},
      {"BadType",
       CallFrame("8", "list_agent_sessions", R"(,"arguments":{"limit":2.5})"),
       {"Error executing tool list_agent_sessions: limit has an invalid type or enum value", true}},
      // Numbers beyond a double's range are JSON: the call runs with them as written, or is
      // refused on its own where a member that must be read holds one.
      {"HugeNumbersReachTheHandler",
       CallFrame("9", "get_workspace", R"(,"arguments":{"n":1e400,"m":[-1e400]})"),
       {"{\n  \"n\": 1e400,\n  \"m\": [\n    -1e400\n  ]\n}", false}},
      {"HugeNumberForAnInteger",
       CallFrame("10", "list_agent_sessions", R"(,"arguments":{"limit":1e400})"),
       {"Error executing tool list_agent_sessions: limit has an invalid type or enum value", true}},
  };
  // One server serves every case. Each answer is read before the next frame is sent, so answers
  // pair with cases in order.
  ServerHarness h;
  h.StartInitialized();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h.Send(c.frame);
    EXPECT_EQ(toolAnswer(h.ReadJSON()), c.want);
  }
  // Checked once after the loop, so it covers every refusal above, unknown tools included.
  EXPECT_EQ(h.Diagnostics(), "") << "checking failures write no diagnostic line";
}

// Unlike tool refusals, these come back as JSON-RPC errors with code -32602. In BlankName the C++
// text holds a backslash and t, which the JSON reads as a tab, so the name is blank. A name with a
// leading blank is still looked up as written, as the other test shows. 6.1e1 is 61, so it is out
// of range however it is spelled.
TEST(ServerToolCallTest, ProtocolErrors) {
  struct Case {
    const char* name;
    std::string frame;
    int code;
    const char* message;
  } cases[] = {
      {"NoParams", R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})", -32602,
       "tool name is required"},
      {"BlankName", CallFrame("2", " \\t"), -32602, "tool name is required"},
      {"NameNotText", R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":4}})",
       -32602, "tool name is required"},
      {"TimeoutZero",
       CallFrame("4", "wait_agent_session_start",
                 R"(,"arguments":{"session_id":"s","timeout_seconds":0})"),
       -32602, "timeout_seconds must be between 1 and 60"},
      {"TimeoutSixtyOne",
       CallFrame("5", "wait_agent_session_start",
                 R"(,"arguments":{"session_id":"s","timeout_seconds":61})"),
       -32602, "timeout_seconds must be between 1 and 60"},
      {"TimeoutOverTheRangeWrittenWithAnExponent",
       CallFrame("6", "wait_agent_session_start",
                 R"(,"arguments":{"session_id":"s","timeout_seconds":6.1e1})"),
       -32602, "timeout_seconds must be between 1 and 60"},
  };
  ServerHarness h;
  h.StartInitialized();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h.Send(c.frame);
    json answer = h.ReadJSON();
    // Compares the whole error object, so an extra member or a non-empty data fails. operator[] on
    // a missing "error" yields null, which also fails.
    EXPECT_EQ(answer["error"], (json{{"code", c.code}, {"message", c.message}, {"data", ""}}));
  }
}

// A timeout is the same whole number of seconds however it is written.
TEST(ServerToolCallTest, WaitTimeoutSetsTheCallDeadline) {
  // Starts at -1 so the EXPECT_GT below fails if the handler never ran. Shared so the lambda's
  // copy and the test see one value. Atomic so the store here and the loads below do not race if
  // the handler runs on another thread.
  auto remaining = std::make_shared<std::atomic<long>>(-1);
  ServerHarness h([remaining](const base::Context& ctx, const mcpserve::Operation&,
                              std::string_view) -> base::Result<mcpserve::ToolResult> {
    // Dereferences the deadline, so every call reaching this handler must carry one.
    auto left = *ctx.Deadline() - std::chrono::steady_clock::now();
    // duration_cast truncates: 29.6 s left is stored as 29. That is why least is an exclusive
    // bound and most an inclusive one.
    remaining->store(std::chrono::duration_cast<std::chrono::seconds>(left).count());
    return mcpserve::ToolResult::Text("ok");
  });
  h.StartInitialized();
  struct Case {
    const char* name;
    std::string frame;
    // Accepted counts run from least+1 to most, e.g. 21..30 for a 30-second timeout, leaving slack
    // for a slow run.
    long least, most;
  } cases[] = {
      {"Whole",
       CallFrame("1", "wait_agent_session_start",
                 R"(,"arguments":{"session_id":"s","timeout_seconds":30})"),
       20, 30},
      {"WithAnExponent",
       CallFrame("2", "wait_agent_session_start",
                 R"(,"arguments":{"session_id":"s","timeout_seconds":5.0e0})"),
       3, 5},
      {"WithAFractionOfNothing",
       CallFrame("3", "wait_agent_session_start",
                 R"(,"arguments":{"session_id":"s","timeout_seconds":40.000})"),
       30, 40},
      {"OtherTools", CallFrame("4", "get_workspace"), 50, 60},
  };
  // remaining is overwritten by each call and read only after that call's answer arrives. The
  // OtherTools case shows that a tool without timeout_seconds still gets a deadline within (50,
  // 60].
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h.Send(c.frame);
    EXPECT_EQ(toolAnswer(h.ReadJSON()), (ToolAnswer{"ok", false}));
    EXPECT_GT(remaining->load(), c.least);
    EXPECT_LE(remaining->load(), c.most);
  }
}

// The server reads the timeout whatever the catalogue lets through: what is not a whole
// number of seconds is refused in words that name it.
TEST(ServerToolCallTest, UnreadableWaitTimeoutIsNamed) {
  // The replacement catalogue gives timeout_seconds an empty schema. An untyped property matches
  // anything (see NoTypeMatchesAnything), so these values pass validation and only the server's
  // own reading refuses them.
  HarnessOptions options;
  options.registry = []() -> base::Result<mcpserve::Registry> {
    std::vector<mcpserve::ToolDefinition> tools = mcpserve::canonicalToolDefinitions();
    for (mcpserve::ToolDefinition& tool : tools) {
      // Only the wait tool is altered; every other tool keeps its canonical schema.
      if (tool.name == "wait_agent_session_start")
        tool.inputSchema = R"({"type":"object","properties":{"timeout_seconds":{}}})";
    }
    return mcpserve::NewRegistry(std::move(tools));
  };
  ServerHarness h(nullptr, options);
  h.StartInitialized();
  // A fraction, a string and a boolean. The id "1" is reused because each answer is read before
  // the next send.
  for (const char* timeout : {"2.5", R"("5")", "true"}) {
    SCOPED_TRACE(timeout);
    h.Send(CallFrame("1", "wait_agent_session_start",
                     std::string(R"(,"arguments":{"timeout_seconds":)") + timeout + "}"));
    EXPECT_EQ(h.ReadJSON()["error"],
              (json{{"code", -32602},
                    {"message", "timeout_seconds must be a whole number of seconds"},
                    {"data", ""}}));
  }
}

// A result given after the deadline gives way to it, unless it reports the call's own
// failure: that says more than the deadline would.
TEST(ServerToolCallTest, HandlerIgnoringItsDeadlineAnswersDeadlineExceeded) {
  // The handler ignores its deadline: it blocks until the context ends, then answers anyway.
  ServerHarness h([](const base::Context& ctx, const mcpserve::Operation&,
                     std::string_view arguments) -> base::Result<mcpserve::ToolResult> {
    // With timeout_seconds 1 this returns after about a second, when the call's deadline ends the
    // context.
    ctx.Done().Wait();
    // arguments is the raw JSON text, so this picks out the second call, whose session_id is
    // "report".
    if (arguments.find("report") != std::string_view::npos)
      return mcpserve::ToolResult::FailureReport({{"active", false}, {"error", "no tunnel"}});
    return mcpserve::ToolResult::Text("finished anyway");
  });
  h.StartInitialized();
  h.Send(CallFrame("1", "wait_agent_session_start",
                   R"(,"arguments":{"session_id":"s","timeout_seconds":1})"));
  // The late text result is replaced by the deadline error, with isError set.
  EXPECT_EQ(toolAnswer(h.ReadJSON()),
            (ToolAnswer{"Error executing tool wait_agent_session_start: context deadline exceeded",
                        true}));
  // Diagnostics accumulate across calls (see the fault test below).
  EXPECT_EQ(h.Diagnostics(), "MCP handler returned a classified error\n");
  h.Send(CallFrame("2", "wait_agent_session_start",
                   R"(,"arguments":{"session_id":"report","timeout_seconds":1})"));
  // The late failure report wins over the deadline. It is rendered as its object with sorted keys
  // and isError false.
  EXPECT_EQ(toolAnswer(h.ReadJSON()),
            (ToolAnswer{"{\n  \"active\": false,\n  \"error\": \"no tunnel\"\n}", false}));
  // Unchanged from above, so the failure report wrote no further diagnostic line.
  EXPECT_EQ(h.Diagnostics(), "MCP handler returned a classified error\n");
}

TEST(ServerToolCallTest, HandlerFailureAndFault) {
  ServerHarness h([](const base::Context&, const mcpserve::Operation& name,
                     std::string_view) -> base::Result<mcpserve::ToolResult> {
    // A classified failure whose message carries angle brackets, to check how the frame escapes
    // them.
    if (name == "get_workspace") return base::Fail(base::New("backend said <no>"));
    throw std::runtime_error("boom");
  });
  h.StartInitialized();
  h.Send(CallFrame("1", "get_workspace"));
  std::optional<std::string> line = h.ReadLine();
  ASSERT_TRUE(line);
  EXPECT_NE(line->find(R"(backend said \u003cno\u003e)"), std::string::npos) << *line;
  EXPECT_EQ(h.Diagnostics(), "MCP handler returned a classified error\n");
  // sync_workspace reaches the throw. The exception becomes JSON-RPC error -32000 "handler
  // failed", and its own message is not sent.
  h.Send(CallFrame("2", "sync_workspace"));
  EXPECT_EQ(
      h.ReadLine(),
      R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"handler failed","data":""}})");
  // The diagnostic lines build up in order: the earlier classified failure, then the recovered
  // throw.
  EXPECT_EQ(h.Diagnostics(), "MCP handler returned a classified error\nhandler panic recovered\n");
  // A ping answered after the throw shows the server kept reading input.
  h.Send(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
  EXPECT_EQ(h.ReadLine(), R"({"jsonrpc":"2.0","id":3,"result":{}})") << "the server goes on";
}

// The answer limit holds for every answer as it is sent, success or failure: a text that
// escaping makes six times longer, or a failure of any length, is answered with the limit's
// failure instead.
TEST(ServerToolCallTest, EveryAnswerKeepsToTheLimitAsSent) {
  ServerHarness h([](const base::Context&, const mcpserve::Operation& name,
                     std::string_view) -> base::Result<mcpserve::ToolResult> {
    if (name == "get_workspace") return mcpserve::ToolResult::Text(std::string(2 << 20, '\x01'));
    // 9<<20 is 9,437,184 bytes, over the limit before any escaping.
    return base::Fail(base::New(std::string(9 << 20, 'x')));
  });
  h.StartInitialized();
  for (const char* tool : {"get_workspace", "sync_workspace"}) {
    SCOPED_TRACE(tool);
    h.Send(CallFrame("1", tool));
    std::optional<std::string> line = h.ReadLine();
    ASSERT_TRUE(line);
    // The replacement failure fits, so the frame as sent stays within kMaxAnswerBytes.
    EXPECT_LE(line->size(), mcpserve::kMaxAnswerBytes);
    EXPECT_EQ(toolAnswer(json::parse(*line)),
              (ToolAnswer{std::string("Error executing tool ") + tool +
                              ": tool answer exceeds the 8388608-byte limit",
                          true}));
  }
}

TEST(ServerToolCallTest, NoHandler) {
  // Designated initializer turns off the handler; the call is still answered, as a tool error.
  ServerHarness h(nullptr, HarnessOptions{.withHandler = false});
  h.StartInitialized();
  h.Send(CallFrame("1", "get_workspace"));
  EXPECT_EQ(toolAnswer(h.ReadJSON()),
            (ToolAnswer{"Error executing tool get_workspace: handler is unavailable", true}));
}

TEST(ServerToolCallTest, ResultTextKeepsHTMLWhileTheFrameEscapesIt) {
  ServerHarness h([](const base::Context&, const mcpserve::Operation&,
                     std::string_view) -> base::Result<mcpserve::ToolResult> {
    // Keys come out in byte order: "B" (0x42) sorts before "error" and "ok".
    return mcpserve::ToolResult::Value(json{{"ok", true}, {"error", "<a&b>"}, {"B", 1.5}});
  });
  h.StartInitialized();
  h.Send(CallFrame("1", "get_workspace"));
  std::optional<std::string> line = h.ReadLine();
  ASSERT_TRUE(line);
  EXPECT_EQ(
      *line,
      R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{\n  \"B\": 1.5,\n  )"
      R"(\"error\": \"\u003ca\u0026b\u003e\",\n  \"ok\": true\n}"}],"isError":false}})");
  EXPECT_EQ(toolAnswer(json::parse(*line)).text,
            "{\n  \"B\": 1.5,\n  \"error\": \"<a&b>\",\n  \"ok\": true\n}");
}

// Tools that declare an output schema also answer their list as structured content of that
// schema's shape; other tools, and failures, answer the text alone. A refusal of a tool with
// a schema is an error with the refusal's text, which clients do not check against it.
TEST(ServerToolCallTest, StructuredContentForToolsWithAnOutputSchema) {
  ServerHarness h([](const base::Context&, const mcpserve::Operation& name,
                     std::string_view arguments) -> base::Result<mcpserve::ToolResult> {
    // search_apis has the handler fail, to show that failures carry no structured content.
    if (name == "search_apis") return base::Fail(base::New("backend down"));
    // A Value object with ok false is answered with isError true. The expectation below shows it
    // also loses its structured content.
    if (arguments.find("refuse") != std::string_view::npos)
      return mcpserve::ToolResult::Value(
          {{"ok", false}, {"error", "session list exceeds the maximum of 200 rows"}});
    // The array appears under structuredContent as {"result": [...]}, while the text keeps the
    // rendered array.
    return mcpserve::ToolResult::Value(json::array({json{{"id", "<s1>"}}}));
  });
  h.StartInitialized();
  h.Send(CallFrame("1", "list_agent_sessions"));
  EXPECT_EQ(h.ReadLine(),
            R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"[\n  {\n    )"
            R"(\"id\": \"\u003cs1\u003e\"\n  }\n]"}],"structuredContent":{"result":[{"id":)"
            R"("\u003cs1\u003e"}]},"isError":false}})");
  h.Send(CallFrame("2", "get_workspace"));
  EXPECT_FALSE(h.ReadJSON()["result"].contains("structuredContent"));
  h.Send(CallFrame("3", "search_apis"));
  json failed = h.ReadJSON();
  EXPECT_EQ(toolAnswer(failed),
            (ToolAnswer{"Error executing tool search_apis: backend down", true}));
  EXPECT_FALSE(failed["result"].contains("structuredContent"));
  h.Send(CallFrame("4", "list_agent_sessions", R"(,"arguments":{"worker_id":"refuse"})"));
  json refused = h.ReadJSON();
  EXPECT_EQ(toolAnswer(refused),
            (ToolAnswer{"{\n  \"error\": \"session list exceeds the maximum of 200 rows\",\n"
                        "  \"ok\": false\n}",
                        true}));
  EXPECT_FALSE(refused["result"].contains("structuredContent"));
  // The refusal in call 4 is a returned value, not a failure, so only search_apis adds a line.
  EXPECT_EQ(h.Diagnostics(), "MCP handler returned a classified error\n")
      << "only the failure writes the line";
}

TEST(ServerToolCallTest, CallWithoutIDRunsButIsNotAnswered) {
  // Shared so the handler can report that it ran, since no answer will say so.
  auto ran = std::make_shared<base::Signal>();
  ServerHarness h([ran](const base::Context&, const mcpserve::Operation&,
                        std::string_view) -> base::Result<mcpserve::ToolResult> {
    ran->Fire();
    return mcpserve::ToolResult::Null();
  });
  h.StartInitialized();
  // A frame without an id is a notification: the tool runs, but no reply is written.
  h.Send(R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"get_workspace"}})");
  // Waits up to 30 seconds for the handler to run before closing the input.
  EXPECT_TRUE(ran->WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  // Ends the server's input so it finishes and its remaining output can be collected.
  h.EndInput();
  EXPECT_FALSE(h.Wait());
  // Nothing was written for the id-less call.
  EXPECT_TRUE(h.RemainingLines().empty());
}

}  // namespace
