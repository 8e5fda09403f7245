// The backend handler's construction, its dispatch of the tools, and the helpers of its
// results and failures.
#include "mcpserve/backend_handler.h"

#include <algorithm>
#include <filesystem>
#include <span>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/concurrency/clock.h"
#include "base/concurrency/context.h"
#include "base/concurrency/signal.h"
#include "base/http/client.h"
#include "base/json/reader.h"
#include "base/text/strings.h"
#include "mcpserve/backend/backend.h"
#include "mcpserve/backend/backend_error.h"
#include "mcpserve/base_url.h"
#include "mcpserve/protocol/peer_json.h"
#include "mcpserve/protocol/registry.h"
#include "mcpserve/tool_table.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::json;

struct BaseURLCase {
  const char* name;
  const char* given;
  const char* want;  // The stored URL, or the failure's text.
};

constexpr const char* kInvalid = "mcpserve: backend URL is invalid";
constexpr const char* kRequired = "mcpserve: backend URL is required";

constexpr BaseURLCase kBaseURLCases[] = {
    {"TrailingSlashesAndBlanksGo", "  https://api.example.com/v1//  ",
     "https://api.example.com/v1"},
    {"PortAndUpperCaseScheme", "HTTP://127.0.0.1:8080", "HTTP://127.0.0.1:8080"},
    {"IPv6Literal", "http://[::1]:9/", "http://[::1]:9"},
    {"Empty", "", kRequired},
    {"OnlySlashes", "  ///  ", kRequired},
    {"Query", "https://api.example.com/?a=1", kInvalid},
    {"EmptyQuery", "https://api.example.com?", kInvalid},
    {"Fragment", "https://api.example.com#top", kInvalid},
    {"UserInformation", "https://user:secret@api.example.com", kInvalid},
    {"OtherScheme", "ftp://api.example.com", kInvalid},
    {"NoHost", "https://", kInvalid},
    {"NoHostBeforePath", "https:///v1", kInvalid},
    {"NoScheme", "api.example.com", kInvalid},
    {"Opaque", "https:api.example.com", kInvalid},
    {"PortNotNumeric", "https://api.example.com:https", kInvalid},
    {"BlankInside", "https://api example.com", kInvalid},
    {"ControlCharacter", "https://api.example.com/\x01", kInvalid},
    {"UnclosedIPv6", "http://[::1", kInvalid},
};

class BaseURLTest : public testing::TestWithParam<BaseURLCase> {};

TEST_P(BaseURLTest, CheckedAsConfigured) {
  const BaseURLCase& c = GetParam();
  auto handler = mcpserve::NewBackendHandler({.BaseURL = c.given, .WorkDir = "/"});
  if (handler) {
    EXPECT_EQ((*handler)->baseURL(), c.want);
    return;
  }
  EXPECT_EQ(handler.error().message(), c.want);
}

INSTANTIATE_TEST_SUITE_P(Table, BaseURLTest, testing::ValuesIn(kBaseURLCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(BackendHandlerTest, TokenKeptAsGivenAndDefaults) {
  auto handler = mcpserve::NewBackendHandler(
      {.BaseURL = "https://api.example.com", .Token = " tok ", .WorkDir = "/"});
  ASSERT_TRUE(handler) << handler.error().message();
  EXPECT_EQ((*handler)->token(), " tok ");
  EXPECT_EQ((*handler)->mediaPollInterval(), std::chrono::seconds(8));
  auto started =
      (*handler)->temporaryURLStarter()(base::Context::Background(), json::object(), 0, 0);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "ttl_minutes must be between 1 and 60");
}

// Work left for after a call's answer runs on a thread of the handler's while the caller
// goes on; the handler, when it goes, ends that work's context and waits for it to return.
TEST(BackendHandlerTest, WorkAfterTheAnswerEndsWithTheHandler) {
  auto handler = mcpserve::NewBackendHandler({.BaseURL = "http://127.0.0.1:9"});
  ASSERT_TRUE(handler) << handler.error().message();
  base::Signal started;
  base::Signal ended;
  base::Error err = (*handler)->runAfterAnswer([&](const base::Context& ctx) {
    started.Fire();
    ctx.Done().Wait();
    if (ctx.Err()) ended.Fire();
  });
  ASSERT_FALSE(err) << err.message();
  started.Wait();
  EXPECT_FALSE(ended.Fired()) << "the work goes on after the call that left it";
  handler->reset();
  EXPECT_TRUE(ended.Fired()) << "the handler ended it, then waited for it";
}

TEST(BackendHandlerTest, WorkDirectoryResolved) {
  testsupport::TempDir dir;
  std::filesystem::path real = std::filesystem::canonical(dir.path());
  std::filesystem::create_directory(real / "target");
  std::filesystem::create_directory_symlink(real / "target", real / "link");
  struct Case {
    const char* name;
    std::string given;
    std::string want;
  } cases[] = {
      {"SymbolicLinkResolved", "  " + (real / "link").string() + "  ", (real / "target").string()},
      {"MissingDirectoryCleaned", "/no/such/../dir//x/", "/no/dir/x"},
      {"EmptyIsTheCurrentDirectory", " ", std::filesystem::canonical(".").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto handler = mcpserve::NewBackendHandler({.BaseURL = "http://h", .WorkDir = c.given});
    ASSERT_TRUE(handler) << handler.error().message();
    EXPECT_EQ((*handler)->workDir(), c.want);
  }
}

TEST(BackendHandlerTest, DispatchesEveryCatalogueTool) {
  for (const mcpserve::ToolDefinition& tool : mcpserve::canonicalToolDefinitions()) {
    SCOPED_TRACE(tool.name);
    const mcpserve::BackendTool* dispatched = mcpserve::findBackendTool(tool.name);
    ASSERT_NE(dispatched, nullptr);
    EXPECT_NE(dispatched->run, nullptr);
    // Only the members a tool names are built for it: each property of its schema is one.
    const auto& members = dispatched->members;
    json schema = json::parse(tool.inputSchema);
    for (const auto& [property, value] : schema["properties"].items())
      EXPECT_NE(std::find(members.begin(), members.end(), property), members.end()) << property;
  }
}

// A tool that keeps the arguments it was given.
json recordedArguments;
base::Result<mcpserve::ToolResult> recordArguments(mcpserve::BackendHandler&, const base::Context&,
                                                   const mcpserve::ToolInvocation& call) {
  recordedArguments = call.arguments;
  return mcpserve::ToolResult::Null();
}
constexpr std::string_view kRecordedMembers[] = {"query", "limit"};
constexpr mcpserve::BackendTool kRecorder{"recorder", recordArguments, kRecordedMembers};
const mcpserve::BackendTool* findRecorder(std::string_view name) {
  return name == kRecorder.name ? &kRecorder : nullptr;
}

TEST(BackendHandlerTest, ToolGetsOnlyTheMembersItReads) {
  mcpserve::BackendHandler handler("http://127.0.0.1:9", "", "/",
                                   std::make_shared<base::http::Client>(), nullptr, nullptr,
                                   findRecorder, std::chrono::seconds(1), base::RealClock());
  std::string arguments = R"({"query":"x","extra":[)";
  for (int i = 0; i < 3; ++i) arguments += R"({"a":1},)";
  arguments += R"({"a":1}],"limit":2,"query":"y"})";
  recordedArguments = nullptr;
  auto result = handler.Invoke(base::Context::Background(), "recorder", arguments);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(recordedArguments, (json{{"query", "y"}, {"limit", 2}}));
}

// The arguments as the whole text parsed would give them, cut to `members`: what a tool
// must get, members left unbuilt or not.
base::Result<json> parsedWhole(std::string_view text, std::span<const std::string_view> members) {
  std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty() || trimmed == "null") return json::object();
  auto parsed = base::json::Parse(trimmed, mcpserve::kPeerJSON);
  if (!parsed || !parsed->is_object()) return base::Fail(base::New("arguments must be an object"));
  json kept = json::object();
  for (std::string_view name : members)
    if (auto found = parsed->find(name); found != parsed->end()) kept[std::string(name)] = *found;
  return kept;
}

TEST(BackendHandlerTest, ArgumentsReadAsTheWholeTextParsed) {
  std::string manyElements = R"({"query":"x","extra":[)";
  for (int i = 0; i < 1 << 20; ++i) manyElements += "0,";
  manyElements += "0]}";
  struct Case {
    const char* name;
    std::string arguments;
  } cases[] = {
      {"UnreadMemberLeftOut", R"({"query":"x","extra":{"a":[1,2,{"b":null}]}})"},
      {"LastOfDuplicatesKept", R"({"query":"x","query":"y","limit":1,"limit":null})"},
      {"EscapedName", R"({"\u0071uery":"x","q\"":"y"})"},
      {"NumbersKeepTheirKind", R"({"limit":2.0,"query":1e2})"},
      {"WhiteSpaceAround", " \n {\t\"query\" : [ ] } \r\n"},
      {"InvalidUTF8Repaired", "{\"query\":\"a\xff\",\"extra\":\"\xc3\"}"},
      {"UnpairedSurrogate", R"({"query":"\ud800","extra":"\udc00"})"},
      {"Empty", ""},
      {"Null", " null "},
      {"EmptyObject", "{}"},
      {"List", R"([{"query":"x"}])"},
      {"Text", R"("query")"},
      {"UnreadMemberMalformed", R"({"query":"x","extra":[1,]})"},
      {"UnreadMemberWithNul", std::string(R"({"query":"x","extra":"a)") + '\0' + R"("})"},
      {"UnreadMemberTooDeep",
       R"({"query":"x","extra":)" + std::string(600, '[') + std::string(600, ']') + "}"},
      {"UnreadMemberTooManyElements", manyElements},
      {"TrailingData", R"({"query":"x"} {})"},
      {"Unclosed", R"({"query":"x")"},
      {"ByteOrderMark", "\xef\xbb\xbf{\"query\":\"x\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto want = parsedWhole(c.arguments, kRecordedMembers);
    auto got = mcpserve::objectArguments(c.arguments, kRecordedMembers);
    ASSERT_EQ(bool(got), bool(want)) << (got ? got->dump() : got.error().message());
    if (want) {
      EXPECT_EQ(*got, *want);
    } else {
      EXPECT_EQ(got.error().message(), want.error().message());
    }
  }
}

TEST(BackendHandlerTest, ArgumentsAndUnknownOperations) {
  auto handler = mcpserve::NewBackendHandler({.BaseURL = "http://127.0.0.1:9", .WorkDir = "/"});
  ASSERT_TRUE(handler);
  struct Case {
    const char* name;
    const char* operation;
    const char* arguments;
    const char* want;
  } cases[] = {
      // Empty and null arguments pass as {}: the call gets as far as the name.
      {"EmptyArguments", "no_such_tool", "", "unknown MCP operation \"no_such_tool\""},
      {"NullArguments", "no_such_tool", " null ", "unknown MCP operation \"no_such_tool\""},
      {"ListArguments", "no_such_tool", "[1]", "arguments must be an object"},
      {"BrokenArguments", "no_such_tool", "{", "arguments must be an object"},
      {"UnknownOperation", "get_Workspace", "{}", "unknown MCP operation \"get_Workspace\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = (*handler)->Invoke(base::Context::Background(), c.operation, c.arguments);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.want);
  }
}

TEST(BackendResultTest, ApiErrorAndMerge) {
  auto handler = mcpserve::NewBackendHandler({.BaseURL = "http://h", .WorkDir = "/"});
  ASSERT_TRUE(handler);
  EXPECT_EQ((*handler)->apiError(base::New("GET /x -> 500")),
            (json{{"ok", false}, {"error", "GET /x -> 500"}}));
  json result{{"ok", true}, {"id", "old"}};
  mcpserve::mergeResult(result, json{{"id", "new"}, {"extra", {1, 2}}});
  EXPECT_EQ(result, (json{{"ok", true}, {"id", "new"}, {"extra", {1, 2}}}));
  mcpserve::mergeResult(result, json::array({1}));
  EXPECT_EQ(result.size(), 3u) << "a reply that is not an object adds nothing";
  EXPECT_EQ(*mcpserve::rawJSONResponse(" \n"), json::object());
  EXPECT_FALSE(mcpserve::rawJSONResponse("<html>"));
  std::string manyValues = "[";
  for (int i = 0; i <= 1 << 20; ++i) manyValues += "0,";
  manyValues += "0]";
  EXPECT_EQ(mcpserve::rawJSONResponse(manyValues).error(), base::json::ErrTooManyElements);
}

TEST(BackendErrorTest, TextAndRetryAfter) {
  EXPECT_EQ(mcpserve::backendError("GET", "/me/x", 404, "", 0).message(), "GET /me/x -> 404");
  EXPECT_EQ(mcpserve::backendError("POST", "/me/x", 409, "conflict", 0).message(),
            "POST /me/x -> 409: conflict");
  struct Case {
    const char* value;
    double want;
  } cases[] = {
      {"2.5", 2.5}, {" 3 ", 3}, {"+1", 1},  {"0", 0},     {"-2", 0},
      {"", 0},      {"inf", 0}, {"nan", 0}, {"1e400", 0}, {"Wed, 21 Oct 2015 07:28:00 GMT", 0},
      {"2s", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(mcpserve::retryAfterSeconds(c.value), c.want);
  }
}

}  // namespace
