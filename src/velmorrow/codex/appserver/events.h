// The app-server's notifications as classified events: the 18 kinds, the canonical
// item types, and the text an event carries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Items and params are held by value, so this record needs the complete JSON type.
#include <nlohmann/json.hpp>

namespace velmorrow::codex::appserver {

enum class EventKind {
  ThreadStarted,     // "thread_started"
  ThreadStatus,      // "thread_status"
  TurnStarted,       // "turn_started"
  TurnCompleted,     // "turn_completed"
  AssistantDelta,    // "assistant_delta"
  ReasoningDelta,    // "reasoning_delta"
  ItemDelta,         // "item_delta"
  ItemStarted,       // "item_started"
  ToolStarted,       // "tool_started"
  ItemCompleted,     // "item_completed"
  ToolTerminal,      // "tool_terminal"
  AssistantMessage,  // "assistant_message"
  ReasoningSummary,  // "reasoning_summary"
  UserMessage,       // "user_message"
  CustomToolCall,    // "custom_tool_call"
  CustomToolResult,  // "custom_tool_result"
  RawResponseItem,   // "raw_response_item"
  Notification,      // "notification"
};

// The kind's code, as in the comments above.
std::string_view EventKindName(EventKind kind);

struct Event {
  EventKind Kind = EventKind::Notification;
  std::string Method;  // As received.
  std::string ThreadID;
  std::string TurnID;
  // The item the notification is about, its "type" made canonical; empty if none.
  nlohmann::json Item = nlohmann::json::object();
  nlohmann::json Params = nlohmann::json::object();  // Empty unless "params" is an object.
  // The bytes of the item's streamed text left out beyond an answer's bound: the
  // Item's "text" is then only a beginning of what the app-server sent.
  std::uint64_t CutTextBytes = 0;

  // The item's native id: its first text of "id", "executionId", "execution_id",
  // "callId", "call_id".
  std::string ExecutionID() const;
};

// Classifies one notification, keeping its params (moved in). Never fails: unknown
// methods become Notification. The notification itself is not kept: an event waiting
// in the client's list holds each of its bytes as few times as it can.
Event parseEvent(std::string_view method, nlohmann::json params);

// The spelling an item type is known by ("command_execution" is
// "commandExecution"); other types unchanged.
std::string canonicalItemType(std::string_view type);

// The text the event carries: the first non-empty text (or list of texts and
// {"text"|"content"} objects, concatenated) among its params' and then its item's
// delta, text, content, summary and output members; empty when none.
std::string eventText(const Event& event);

// Whether a reasoning event is a summary (forwarded) rather than raw reasoning
// (never forwarded).
bool isReasoningSummary(const Event& event);

}  // namespace velmorrow::codex::appserver
