// One canonical session event, as an agent driver reports it and the backend client
// appends it to the session's event log.
#pragma once

#include <chrono>
#include <string>

// The payload is held by value, so this record needs the complete JSON type.
#include <nlohmann/json.hpp>

#include "base/result.h"

namespace base::json {
class Writer;
}

namespace workercore {

struct SessionEvent {
  // How long the backend client may hold the event before sending it; never written.
  std::chrono::nanoseconds DeliveryDelay{0};
  std::string EventAt;   // "event_ts", omitted when empty: RFC 3339, up to nine fraction digits.
  std::string Actor;     // "actor": "user", "assistant", ...
  std::string Type;      // "event_type": "user_message", "tool_call", ...
  std::string Text;      // "text", omitted when empty.
  std::string ToolName;  // "tool_name", omitted when empty.
  std::string Status;    // "status", omitted when empty.
  // "payload", omitted when null or an empty object; otherwise an object, written
  // with its keys in ascending byte order.
  nlohmann::json Payload;

  // The members above in order; DeliveryDelay never appears.
  void WriteJSON(base::json::Writer& writer) const;
  std::string ToJSON() const;
  // Unknown members are ignored, null reads as absent; a "payload" that is not an
  // object fails. DeliveryDelay is left zero.
  static base::Result<SessionEvent> FromJSON(const nlohmann::json& value);

  bool operator==(const SessionEvent&) const = default;
};

}  // namespace workercore
