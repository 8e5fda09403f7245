// What the ACP client is given and what it hands back: its options, the session and
// prompt options, the initialize result, permission requests, session updates,
// events and prompt receipts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/concurrency/context.h"
#include "base/result.h"
#include "velmorrow/internal/acpclient/provider_event.h"

namespace base::json {
class Writer;
}

namespace velmorrow::internal::acpclient {

struct PermissionOption {
  std::string OptionID;  // "optionId"
  std::string Name;      // "name", left out when empty.
  std::string Kind;      // "kind", left out when empty.
  bool operator==(const PermissionOption&) const = default;

  void WriteJSON(base::json::Writer& writer) const;
  static base::Result<PermissionOption> FromJSON(const nlohmann::json& value);
};

// A "session/request_permission" request of the agent.
struct PermissionRequest {
  std::string SessionID;
  nlohmann::json ToolCall;  // The "toolCall" object; null when the agent sent none.
  std::vector<PermissionOption> Options;
  std::string Raw;  // The whole request line.
};

// Decides a permission request: the chosen option id, or a failure (the agent then
// gets "cancelled"). Runs on a thread of its own; it must return once ctx ends,
// which happens after Options::ControlTimeout.
using PermissionHandler =
    std::function<base::Result<std::string>(const base::Context&, const PermissionRequest&)>;

struct Options {
  // The agent's argument vector; element 0 is the program. Must not be empty, nor
  // element 0, and no element may hold a NUL byte.
  std::vector<std::string> Command;
  // The agent's working folder and every session's "cwd"; empty: the worker's own.
  // Made absolute by New.
  std::string Directory;
  // NAME=value entries; absent: the worker's own environment.
  std::optional<std::vector<std::string>> Environment;
  // Limit of a control request whose context has no deadline, and of a permission
  // decision. 0 or less: 30 s.
  std::chrono::nanoseconds ControlTimeout{0};
  // Time a cancelled prompt is given to end after "session/cancel". 0 or less: 2 s.
  std::chrono::nanoseconds CancelGrace{0};
  // Grace of every stop of the agent's process tree. 0 or less: 2 s.
  std::chrono::nanoseconds StopGrace{0};
  // Optional; without it every permission request is answered "cancelled".
  acpclient::PermissionHandler PermissionHandler;
  // Optional; with it prompts are failed by the provider errors it finds in the
  // agent's standard error.
  ProviderEventClassifier ProviderClassifier;
  // Capacity of the event queue. 0 or less: 128; above 1024: 1024.
  int EventBuffer = 0;
  // Configuration options set, and confirmed, on every session created or loaded,
  // each only when the session offers it.
  std::map<std::string, std::string> SessionConfig;
};

struct SessionOptions {
  // MCP server descriptions, passed through unchanged; none gives "mcpServers": [].
  std::vector<nlohmann::json> MCPServers;
  nlohmann::json Meta = nlohmann::json::object();  // "_meta", sent only when not empty.
};

struct PromptOptions {
  nlohmann::json Meta = nlohmann::json::object();  // "_meta", sent only when not empty.
};

struct AuthMethod {
  std::string ID;           // "id"
  std::string Name;         // "name", left out when empty.
  std::string Description;  // "description", left out when empty.
  bool operator==(const AuthMethod&) const = default;

  void WriteJSON(base::json::Writer& writer) const;
  static base::Result<AuthMethod> FromJSON(const nlohmann::json& value);
};

struct InitializeResult {
  std::int64_t ProtocolVersion = 0;
  std::vector<AuthMethod> AuthMethods;
  std::string Raw;  // The whole "initialize" result.
};

// One "session/update" notification.
struct Update {
  std::string SessionID;
  std::string Kind;  // "sessionUpdate"
  std::string Text;  // The text of a single text "content" block; empty otherwise.
  std::string ToolCallID;
  std::string Title;
  std::string Status;
  std::string Raw;  // The update object.
  bool operator==(const Update&) const = default;
};

// A piece of the agent's reply to the prompt.
inline bool IsReply(const Update& update) {
  return update.Kind == "agent_message" || update.Kind == "agent_message_chunk";
}

// The updates other than the reply that a prompt keeps.
inline constexpr std::size_t kKeptUpdates = 1024;

enum class EventKind { Notification, Update };

// Anything the agent sent that is neither a response nor a request of its own.
struct Event {
  EventKind Kind = EventKind::Notification;
  std::string Method;
  std::string SessionID;                    // Updates only.
  std::optional<acpclient::Update> Update;  // Updates only.
  std::string Raw;                          // The whole line.
};

// How a prompt ended.
struct PromptReceipt {
  std::string SessionID;
  std::int64_t RequestID = 0;
  std::string StopReason;  // As the agent sent it, untrimmed.
  // The reply: the Text of every piece of it that arrived while the prompt ran (since the
  // answer before it), joined in arrival order, up to
  // lines::kMaxAnswerBytes and cut where a character starts.
  std::string Reply;
  // The reply's bytes beyond that bound, counted only.
  std::uint64_t CutReplyBytes = 0;
  // The Text of the reply's last piece, whole; empty without one.
  std::string LastReplyPiece;
  // The other updates that arrived while the prompt ran, in arrival order:
  // the first kKeptUpdates of them.
  std::vector<acpclient::Update> Updates;
  // The other updates beyond those, counted only: however much the agent sends, a
  // prompt holds no more than its bounded reply and kKeptUpdates others.
  std::uint64_t DroppedUpdates = 0;
};

}  // namespace velmorrow::internal::acpclient
