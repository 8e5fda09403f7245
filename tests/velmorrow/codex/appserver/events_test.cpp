// Classifying notifications: the kinds, the canonical item types, ids and texts.
#include "velmorrow/codex/appserver/events.h"

#include <gtest/gtest.h>

namespace velmorrow::codex::appserver {
namespace {

Event parse(std::string_view method, const nlohmann::json& params) {
  return parseEvent(method, params);
}

nlohmann::json item(std::string_view type) { return {{"item", {{"type", type}}}}; }

// Each case maps a method and params to the expected kind; item types match in both snake_case and
// camelCase spellings (command_execution, webSearch, mcp_tool_call), but "customToolCall" under
// item/started gives only ItemStarted, not ToolStarted.
TEST(ParseEventTest, Kinds) {
  struct Case {
    const char* name;
    const char* method;
    nlohmann::json params;
    EventKind want;
  };
  // Method spelling is matched loosely: "rawResponseItem", "raw_response_item" and
  // "raw/response/item" all reach the raw-item kinds, "Turn/Started" and "ITEM/COMPLETED" match
  // despite capitals, and a "codex/event/" prefix is accepted. Yet "item_completed" falls through
  // to Notification, and "item/agentMessageDelta" is no delta because "delta" must be its own path
  // segment.
  const Case cases[] = {
      {"RawCustomCall", "rawResponseItem/completed", item("custom_tool_call"),
       EventKind::CustomToolCall},
      {"RawCustomResult", "raw_response_item/completed", item("custom_tool_call_output"),
       EventKind::CustomToolResult},
      {"RawOther", "raw/response/item/completed", item("message"), EventKind::RawResponseItem},
      {"ThreadStarted", "thread/started", {}, EventKind::ThreadStarted},
      {"ThreadStatus", "thread/status/changed", {}, EventKind::ThreadStatus},
      {"TurnStarted", "Turn/Started", {}, EventKind::TurnStarted},
      {"TurnCompleted", "turn/completed", {}, EventKind::TurnCompleted},
      {"ReasoningDelta", "item/reasoning/summaryTextDelta/delta", {}, EventKind::ReasoningDelta},
      {"AssistantDelta", "item/agentMessage/delta", {}, EventKind::AssistantDelta},
      {"ItemDelta", "item/commandExecution/outputDelta/delta", {}, EventKind::ItemDelta},
      {"DeltaWithoutSlashIsNotADelta", "item/agentMessageDelta", {}, EventKind::Notification},
      {"ToolStarted", "item/started", item("command_execution"), EventKind::ToolStarted},
      {"CustomToolCallIsNoTool", "item/started", item("customToolCall"), EventKind::ItemStarted},
      {"PrefixedItemStarted", "codex/event/item/started", item("webSearch"),
       EventKind::ToolStarted},
      {"ReasoningCompleted", "item/completed", item("reasoning"), EventKind::ReasoningSummary},
      {"SummaryCompleted", "item/completed", item("reasoning_summary"),
       EventKind::ReasoningSummary},
      {"UserMessage", "item/completed", item("user_message"), EventKind::UserMessage},
      {"AgentMessage", "item_completed", item("agent_message"), EventKind::Notification},
      {"AgentMessageSlashed", "ITEM/COMPLETED", item("agent_message"), EventKind::AssistantMessage},
      {"AssistantMessageItem", "item/completed", item("assistant_message_item"),
       EventKind::AssistantMessage},
      {"ToolTerminal", "item/completed", item("mcp_tool_call"), EventKind::ToolTerminal},
      {"OtherCompleted", "item/completed", item("plan"), EventKind::ItemCompleted},
      {"Unknown", "account/updated", {}, EventKind::Notification},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the names from EventKindName rather than the enum values themselves.
    EXPECT_EQ(EventKindName(parse(c.method, c.params).Kind), EventKindName(c.want));
  }
}

// Ids are read from params first, as threadId or turn_id in either spelling; when they are absent
// there, they come from the nested turn object's id and thread_id.
TEST(ParseEventTest, IDsFromParamsThenTurn) {
  Event direct = parse("turn/started", {{"threadId", "t1"}, {"turn_id", "u1"}});
  EXPECT_EQ(direct.ThreadID, "t1");
  EXPECT_EQ(direct.TurnID, "u1");
  Event viaTurn =
      parse("turn/completed", {{"turn", {{"id", "u2"}, {"thread_id", "t2"}, {"status", "x"}}}});
  EXPECT_EQ(viaTurn.ThreadID, "t2");
  EXPECT_EQ(viaTurn.TurnID, "u2");
  // An empty top-level threadId counts as absent, so the nested "t3" is taken instead.
  Event emptyTexts = parse("turn/started", {{"threadId", ""}, {"turn", {{"threadId", "t3"}}}});
  EXPECT_EQ(emptyTexts.ThreadID, "t3");
}

// The event's Item gets the camelCase type ("command_execution" becomes "commandExecution") while
// Params keeps the spelling as received.
TEST(ParseEventTest, ItemTypeIsMadeCanonicalOnACopy) {
  nlohmann::json params = {{"item", {{"type", "command_execution"}, {"id", "c1"}}}};
  Event event = parse("item/started", params);
  EXPECT_EQ(event.Item["type"], "commandExecution");
  EXPECT_EQ(event.Params["item"]["type"], "command_execution");
  EXPECT_EQ(event.ExecutionID(), "c1");
  // When the item is not an object, Item is an empty object rather than the string; likewise array
  // params give empty-object Params.
  EXPECT_EQ(parse("item/started", {{"item", "text"}}).Item, nlohmann::json::object());
  EXPECT_EQ(parse("x", nlohmann::json::array()).Params, nlohmann::json::object());
}

TEST(ParseEventTest, ExecutionIDTakesTheFirstText) {
  // ExecutionID skips an empty id and falls through to callId, giving "call-9".
  Event event = parse("item/completed", {{"item", {{"id", ""}, {"callId", "call-9"}}}});
  EXPECT_EQ(event.ExecutionID(), "call-9");
}

// eventText looks in params before the item and takes the first key with non-empty text. A list
// joins its strings with the text or content of its objects and skips other entries, so ["a",
// {text:b}, {content:c}, 5, {other:x}] gives "abc". An empty list or a non-string value moves on
// to the next key.
TEST(EventTextTest, ParamsBeforeItemListsConcatenated) {
  struct Case {
    const char* name;
    nlohmann::json params;
    const char* want;
  };
  const Case cases[] = {
      {"DeltaInParams", {{"delta", "A"}, {"item", {{"text", "B"}}}}, "A"},
      {"ItemText", {{"item", {{"text", "B"}}}}, "B"},
      {"EmptyTextSkipped", {{"delta", ""}, {"text", "C"}}, "C"},
      {"ListOfTextsAndObjects",
       {{"content", {"a", {{"text", "b"}}, {{"content", "c"}}, 5, {{"other", "x"}}}}},
       "abc"},
      {"EmptyListMovesOn", {{"content", nlohmann::json::array()}, {"summary", "s"}}, "s"},
      {"OtherTypesSkipped", {{"delta", 5}, {"output", "o"}}, "o"},
      {"Nothing", {{"item", {{"id", "i"}}}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case uses the same delta method, so only the params decide the text.
    EXPECT_EQ(eventText(parse("item/agentMessage/delta", c.params)), c.want);
  }
}

// True when the method names reasoning_summary or summaryTextDelta, when the item type is
// reasoning_summary, or when a reasoning item has a summary key, even a null one.
TEST(ReasoningSummaryTest, MarkersInMethodTypeOrItem) {
  EXPECT_TRUE(isReasoningSummary(parse("item/reasoning_summary/delta", {})));
  EXPECT_TRUE(isReasoningSummary(parse("item/reasoning/summaryTextDelta/delta", {})));
  EXPECT_TRUE(isReasoningSummary(parse("item/completed", item("reasoning_summary"))));
  EXPECT_TRUE(isReasoningSummary(
      parse("item/completed", {{"item", {{"type", "reasoning"}, {"summary", nullptr}}}})));
  EXPECT_FALSE(isReasoningSummary(parse("item/reasoning/textDelta/delta", {})));
  // A bare reasoning item is not a summary here, although the Kinds table classifies it as
  // EventKind::ReasoningSummary.
  EXPECT_FALSE(isReasoningSummary(parse("item/completed", item("reasoning"))));
}

}  // namespace
}  // namespace velmorrow::codex::appserver
