// What the Codex session makes of tool items and failed turns: terminal statuses,
// redaction, bounded values, failure classes and durations.
#include "nativeagent/codex_events.h"

#include <gtest/gtest.h>

#include "velmorrow/codex/appserver/events.h"

namespace nativeagent {
namespace {

using nlohmann::json;
namespace appserver = velmorrow::codex::appserver;

// Trimming and case folding let " Declined " count as a failure word. A status word beats any
// error field, and a null status falls back to `state`. For commands, a numeric exit code in
// either spelling decides, and zero wins over an error. A text "3" is not taken as a code, so the
// error fields decide. For MCP calls an error message beats a result, and for dynamic calls
// `success` decides. Other types fail only on a non-null error.
TEST(CodexTerminalStatusTest, Table) {
  struct Case {
    const char* name;
    json item;
    const char* want;
  };
  const Case cases[] = {
      {"FailureWord", {{"status", " Declined "}}, "error"},
      {"CompletionWord", {{"status", "complete"}, {"error", "x"}}, "completed"},
      {"StateWhenStatusNull", {{"status", nullptr}, {"state", "failed"}}, "error"},
      {"CommandNonzeroExit", {{"type", "commandExecution"}, {"exitCode", 2}}, "error"},
      {"CommandZeroExit",
       {{"type", "command_execution"}, {"exit_code", 0}, {"error", "x"}},
       "completed"},
      {"CommandTextExit", {{"type", "commandExecution"}, {"exitCode", "3"}}, "completed"},
      {"CommandNoExitErrorDecides", {{"type", "commandExecution"}, {"failure", "x"}}, "error"},
      {"McpError", {{"type", "mcpToolCall"}, {"errorMessage", "x"}, {"result", 1}}, "error"},
      {"McpResult", {{"type", "mcpToolCall"}, {"result", json::object()}}, "completed"},
      {"DynamicFailed", {{"type", "dynamicToolCall"}, {"success", false}}, "error"},
      {"DynamicSucceeded",
       {{"type", "dynamicToolCall"}, {"success", true}, {"error", 1}},
       "completed"},
      {"OtherWithError", {{"type", "webSearch"}, {"error", json::object()}}, "error"},
      {"OtherNullError", {{"type", "webSearch"}, {"error", nullptr}}, "completed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(codexTerminalStatus(c.item), c.want);
  }
}

// Texts go through secret::RedactInlineAssignments, which cuts from the key on.
TEST(RedactToolValueTest, KeysAndInlineAssignments) {
  // Only whole key words match, so "tokens" is kept while "my-token" and "refreshToken" are
  // redacted. A matched key's value is replaced whole, even a nested object. Under other keys,
  // strings are redacted by content, and numbers pass through.
  json value = {{"api_key", {{"nested", 1}}},
                {"refreshToken", "x"},
                {"token", "t"},
                {"my-token", "t"},
                {"tokens", "kept"},
                {"Authorization_header", "x"},
                {"header", "Authorization: Bearer abc"},
                {"list", {"password=hunter2 rest", 5}},
                {"count", 3}};
  json want = {{"api_key", "<redacted>"},
               {"refreshToken", "<redacted>"},
               {"token", "<redacted>"},
               {"my-token", "<redacted>"},
               {"tokens", "kept"},
               {"Authorization_header", "<redacted>"},
               {"header", "<redacted>"},
               {"list", {"<redacted>", 5}},
               {"count", 3}};
  EXPECT_EQ(redactToolValue(value, ""), want);
}

TEST(BoundedToolValueTest, KeepsUpToTheLimitAndCutsOnACharacter) {
  // A JSON text of exactly the limit: the string's quotes take two bytes.
  json exact = std::string(kToolValueLimit - 2, 'a');
  // Equality with a three-key object also shows that a value within the limit carries no
  // omitted_bytes.
  EXPECT_EQ(boundedToolValue(exact),
            (json{{"value", exact}, {"bytes", kToolValueLimit}, {"truncated", false}}));

  // "é" is two bytes; the limit falls inside one.
  json longer = std::string(kToolValueLimit - 2, 'a') + "\xc3\xa9" + "bc";
  // The JSON text is a quote, limit-2 a's, the two bytes of é, bc and a quote, giving limit+4
  // bytes. The first limit bytes would end inside é, so the text is kept only up to the a's:
  // limit-1 bytes, with 5 omitted. The kept value is JSON text, opening quote included.
  json bounded = boundedToolValue(longer);
  std::size_t full = kToolValueLimit + 4;
  EXPECT_EQ(bounded["bytes"], full);
  EXPECT_EQ(bounded["truncated"], true);
  std::string kept = bounded["value"].get<std::string>();
  EXPECT_EQ(kept, "\"" + std::string(kToolValueLimit - 2, 'a'));
  EXPECT_EQ(bounded["omitted_bytes"], full - kept.size());
}

TEST(CodexTurnFailureTest, Classes) {
  struct Case {
    const char* name;
    json turn;
    const char* type;
    const char* message;
  };
  // Any codexErrorInfo other than a usage limit gives the generic class and message, with the
  // agent's message dropped. For a usage limit, the agent's "Try again at" sentence is carried
  // over when present.
  const Case cases[] = {
      {"NoError", {{"status", "failed"}}, "codex_turn_failed", "Codex turn failed."},
      {"OtherInfo",
       {{"error", {{"codexErrorInfo", "internalServerError"}, {"message", "boom"}}}},
       "codex_turn_failed",
       "Codex turn failed."},
      {"UsageLimitWithTime",
       {{"error",
         {{"codexErrorInfo", "UsageLimitExceeded"},
          {"message", "You hit the limit. Try again at Mar 5th, 2026 4:07 PM."}}}},
       "codex_usage_limit_exceeded",
       "Codex usage limit exceeded. Try again at Mar 5th, 2026 4:07 PM."},
      {"UsageLimitDashed",
       {{"error", {{"codex_error_info", " usage-limit-exceeded "}}}},
       "codex_usage_limit_exceeded",
       "Codex usage limit exceeded."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    codexFailure failure = codexTurnFailure(c.turn);
    EXPECT_EQ(failure.ErrorType, c.type);
    EXPECT_EQ(failure.ErrorMessage, c.message);
  }
  // CamelCase is split into snake case. Runs of other characters become one underscore and are
  // trimmed from the ends. The result is capped at 80 characters.
  EXPECT_EQ(normalizeCodexErrorInfo("usageLimitExceeded"), "usage_limit_exceeded");
  EXPECT_EQ(normalizeCodexErrorInfo("__HTTP 429!!"), "http_429");
  EXPECT_EQ(normalizeCodexErrorInfo(std::string(100, 'a')).size(), 80u);
}

TEST(CodexSessionEventTest, ToolItems) {
  // The blank id falls back to the trimmed callId. The snake-case type comes back as
  // "commandExecution". The input's 4 bytes are the JSON text "ls" with its quotes.
  json params = {{"threadId", "t1"},
                 {"item",
                  {{"type", "command_execution"},
                   {"id", "  "},
                   {"callId", " c1 "},
                   {"command", "ls"},
                   {"aggregatedOutput", "out"},
                   {"exitCode", 1}}}};
  auto started = codexSessionEvent(appserver::parseEvent("item/started", params), {});
  ASSERT_TRUE(started);
  EXPECT_EQ(started->Actor, "assistant");
  EXPECT_EQ(started->Type, "tool_call");
  EXPECT_EQ(started->Status, "running");
  EXPECT_EQ(started->ToolName, "commandExecution");
  EXPECT_EQ(started->Payload,
            (json{{"tool_call_id", "c1"},
                  {"call_id", "c1"},
                  {"tool_use_id", "c1"},
                  {"agent_tool", "codex"},
                  {"native_type", "commandExecution"},
                  {"phase", "started"},
                  {"input", {{"value", "ls"}, {"bytes", 4}, {"truncated", false}}}}));
  // On completion the actor becomes the tool. Exit code 1 makes both status and phase "error", the
  // output comes from aggregatedOutput, and with no error field in the item none is added.
  auto finished = codexSessionEvent(appserver::parseEvent("item/completed", params), {});
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->Actor, "tool");
  EXPECT_EQ(finished->Status, "error");
  EXPECT_EQ(finished->Payload["phase"], "error");
  EXPECT_EQ(finished->Payload["output"]["value"], "out");
  EXPECT_FALSE(finished->Payload.contains("error"));

  // An item with no id or call id yields no event. A turn notification yields none either.
  json noCall = {{"item", {{"type", "webSearch"}}}};
  EXPECT_FALSE(codexSessionEvent(appserver::parseEvent("item/started", noCall), {}));
  EXPECT_FALSE(codexSessionEvent(appserver::parseEvent("turn/started", params), {}));
}

TEST(ElapsedMillisecondsTest, Table) {
  using namespace std::chrono_literals;
  auto start = std::chrono::system_clock::time_point(1000h);
  // A positive span under a millisecond gives 1, and longer spans are truncated, so 2999us gives
  // 2. A default start or an end before the start gives 0.
  EXPECT_EQ(elapsedMilliseconds(start, start + 1500us), 1);
  EXPECT_EQ(elapsedMilliseconds(start, start + 300us), 1);
  EXPECT_EQ(elapsedMilliseconds(start, start + 2999us), 2);
  EXPECT_EQ(elapsedMilliseconds({}, start), 0);
  EXPECT_EQ(elapsedMilliseconds(start, start - 1ms), 0);
}

}  // namespace
}  // namespace nativeagent
