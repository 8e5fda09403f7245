/*
 * Turns one app-server notification into a classified Event and reads text back out of it.
 * parseEvent keeps the params and lifts the thread and turn ids from them or from their "turn"
 * object. It then rewrites the item's "type" to its canonical spelling, and only after that asks
 * classifyKind for the kind, so every kind test compares canonical types. eventText and
 * isReasoningSummary read an Event that parseEvent already built, and the lookup tables are
 * constant.
 */
#include "velmorrow/codex/appserver/events.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "velmorrow/codex/appserver/protocol.h"

namespace velmorrow::codex::appserver {
namespace {

// Each row maps a received snake_case type to its canonical camelCase spelling, and two rows both
// give "assistantMessage". No canonical value appears as a received one, so mapping a type twice
// changes nothing.
constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kCanonicalTypes = {{
    {"command_execution", "commandExecution"},
    {"file_change", "fileChange"},
    {"mcp_tool_call", "mcpToolCall"},
    {"dynamic_tool_call", "dynamicToolCall"},
    {"custom_tool_call", "customToolCall"},
    {"custom_tool_call_output", "customToolCallOutput"},
    {"collab_agent_tool_call", "collabAgentToolCall"},
    {"user_message", "userMessage"},
    {"assistant_message", "assistantMessage"},
    {"assistant_message_item", "assistantMessage"},
    {"agent_message", "agentMessage"},
    {"reasoning_summary", "reasoningSummary"},
}};

// Compared with the canonical type; "customToolCall" is deliberately not a tool.
constexpr std::array<std::string_view, 9> kToolItemTypes = {
    "commandExecution", "fileChange", "mcpToolCall", "dynamicToolCall", "collabAgentToolCall",
    "webSearch",        "imageView",  "sleep",       "imageGeneration",
};

// The search is exact and case-sensitive, so callers pass the canonical type: "file_change" only
// matches once it has become "fileChange".
bool isToolItemType(std::string_view type) {
  return std::find(kToolItemTypes.begin(), kToolItemTypes.end(), type) != kToolItemTypes.end();
}

// The method lower-cased with every "_" removed, so that capitals and underscores
// between words match the same row.
std::string normalizeName(std::string_view method) {
  // For example, "rawResponseItem/completed" and "raw_response_item/completed" both give
  // "rawresponseitem/completed"; slashes stay.
  std::string name;
  for (char c : method) {
    if (c == '_') continue;
    name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return name;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Any type not named here or in kToolItemTypes is a plain ItemCompleted, and that includes
// "customToolCall".
EventKind completedKind(std::string_view type) {
  if (type == "reasoning" || type == "reasoningSummary") return EventKind::ReasoningSummary;
  if (type == "userMessage") return EventKind::UserMessage;
  if (type == "agentMessage" || type == "assistantMessage") return EventKind::AssistantMessage;
  if (isToolItemType(type)) return EventKind::ToolTerminal;
  return EventKind::ItemCompleted;
}

// The order of tests settles overlaps. The item type only matters for raw response items and for
// item started or completed.
EventKind classifyKind(std::string_view method, std::string_view type) {
  std::string name = normalizeName(method);
  if (name == "rawresponseitem/completed" || name == "raw/response/item/completed") {
    if (type == "customToolCall") return EventKind::CustomToolCall;
    if (type == "customToolCallOutput") return EventKind::CustomToolResult;
    return EventKind::RawResponseItem;
  }
  if (name == "thread/started") return EventKind::ThreadStarted;
  if (name == "thread/status/changed") return EventKind::ThreadStatus;
  if (name == "turn/started") return EventKind::TurnStarted;
  if (name == "turn/completed") return EventKind::TurnCompleted;
  // Reasoning is tested first, so a delta naming both reasoning and message is a ReasoningDelta.
  // Example: "item/agentMessage/delta" normalizes to "item/agentmessage/delta", which contains
  // "message", so it is an AssistantDelta.
  if (name.ends_with("/delta")) {
    if (contains(name, "reasoning")) return EventKind::ReasoningDelta;
    if (contains(name, "message") || contains(name, "assistant")) return EventKind::AssistantDelta;
    return EventKind::ItemDelta;
  }
  // This matches a bare "item/started" and any prefixed form ending in "/item/started".
  if (name == "item/started" || name.ends_with("/item/started"))
    return isToolItemType(type) ? EventKind::ToolStarted : EventKind::ItemStarted;
  if (name == "item/completed" || name.ends_with("/item/completed")) return completedKind(type);
  return EventKind::Notification;
}

// A member's text: a non-empty text, or the concatenation of a list's texts and of
// its objects' first "text"/"content"; empty when neither gives anything.
std::string memberText(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (!value.is_array()) return {};
  std::string text;
  // Elements that are neither strings nor objects, nested lists included, add nothing.
  for (const nlohmann::json& element : value) {
    if (element.is_string())
      text += element.get_ref<const std::string&>();
    else if (element.is_object())
      text += firstString(element, {"text", "content"});
  }
  return text;
}

}  // namespace

std::string_view EventKindName(EventKind kind) {
  switch (kind) {
    case EventKind::ThreadStarted:
      return "thread_started";
    case EventKind::ThreadStatus:
      return "thread_status";
    case EventKind::TurnStarted:
      return "turn_started";
    case EventKind::TurnCompleted:
      return "turn_completed";
    case EventKind::AssistantDelta:
      return "assistant_delta";
    case EventKind::ReasoningDelta:
      return "reasoning_delta";
    case EventKind::ItemDelta:
      return "item_delta";
    case EventKind::ItemStarted:
      return "item_started";
    case EventKind::ToolStarted:
      return "tool_started";
    case EventKind::ItemCompleted:
      return "item_completed";
    case EventKind::ToolTerminal:
      return "tool_terminal";
    case EventKind::AssistantMessage:
      return "assistant_message";
    case EventKind::ReasoningSummary:
      return "reasoning_summary";
    case EventKind::UserMessage:
      return "user_message";
    case EventKind::CustomToolCall:
      return "custom_tool_call";
    case EventKind::CustomToolResult:
      return "custom_tool_result";
    case EventKind::RawResponseItem:
      return "raw_response_item";
    case EventKind::Notification:
      return "notification";
  }
  return "notification";
}

std::string Event::ExecutionID() const {
  return firstString(Item, {"id", "executionId", "execution_id", "callId", "call_id"});
}

std::string canonicalItemType(std::string_view type) {
  for (const auto& [received, canonical] : kCanonicalTypes)
    if (type == received) return std::string(canonical);
  return std::string(type);
}

Event parseEvent(std::string_view method, nlohmann::json params) {
  Event event;
  event.Method = method;
  // Params that are not an object, such as null or an array, are dropped. The empty object stays,
  // so the lookups below find nothing rather than fail.
  if (params.is_object()) event.Params = std::move(params);
  event.ThreadID = firstString(event.Params, {"threadId", "thread_id"});
  event.TurnID = firstString(event.Params, {"turnId", "turn_id"});
  nlohmann::json turn = objectMember(event.Params, "turn");
  // Top-level ids win, and the "turn" object fills only what is still empty; there the turn's own
  // "id" is the turn id. Example: params {"turn":{"id":"t1","threadId":"th1"}} give ThreadID "th1"
  // and TurnID "t1".
  if (event.ThreadID.empty()) event.ThreadID = firstString(turn, {"threadId", "thread_id"});
  if (event.TurnID.empty()) event.TurnID = firstString(turn, {"id", "turnId", "turn_id"});
  event.Item = objectMember(event.Params, "item");
  std::string type = firstString(event.Item, {"type"});
  // The type is written back only when present, so an item without a type gains no "type" member.
  if (!type.empty()) event.Item["type"] = canonicalItemType(type);
  // The rewritten type is read again so classification sees the canonical spelling: "file_change"
  // on item/started becomes "fileChange" and so ToolStarted.
  event.Kind = classifyKind(method, firstString(event.Item, {"type"}));
  return event;
}

std::string eventText(const Event& event) {
  static constexpr std::array<std::string_view, 10> kTextMembers = {
      "deltaContent",     "delta_content", "delta",        "text",
      "content",          "summaryText",   "summary_text", "summary",
      "aggregatedOutput", "output",
  };
  // Params are searched before the item, and within each source in the order of kTextMembers.
  // Example: params {"delta":""} with item {"text":"hi"} give "hi", because an empty text does not
  // stop the search.
  for (const nlohmann::json* source : {&event.Params, &event.Item}) {
    if (!source->is_object()) continue;
    for (std::string_view name : kTextMembers) {
      auto it = source->find(name);
      if (it == source->end()) continue;
      std::string text = memberText(*it);
      if (!text.empty()) return text;
    }
  }
  return {};
}

bool isReasoningSummary(const Event& event) {
  if (firstString(event.Item, {"type"}) == "reasoningSummary") return true;
  std::string method;
  // Underscores become "/" here rather than being dropped, so "item/reasoning_summary/delta"
  // lowers to "item/reasoning/summary/delta" and matches below.
  for (char c : event.Method)
    method += c == '_' ? '/' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (contains(method, "reasoning/summary") || contains(method, "summarytext")) return true;
  // As a last resort, any item object that has a "summary" member counts, whatever its type.
  return event.Item.is_object() && event.Item.contains("summary");
}

}  // namespace velmorrow::codex::appserver
