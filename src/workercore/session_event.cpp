#include "workercore/session_event.h"

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "workercore/json_fields_internal.h"

namespace workercore {

void SessionEvent::WriteJSON(base::json::Writer& writer) const {
  writer.BeginObject();
  internal::WriteStringOmitEmpty(writer, "event_ts", EventAt);
  writer.Key("actor").String(Actor);
  writer.Key("event_type").String(Type);
  internal::WriteStringOmitEmpty(writer, "text", Text);
  internal::WriteStringOmitEmpty(writer, "tool_name", ToolName);
  internal::WriteStringOmitEmpty(writer, "status", Status);
  if (!Payload.is_null() && !Payload.empty()) writer.Key("payload").Value(Payload);
  writer.EndObject();
}

std::string SessionEvent::ToJSON() const {
  base::json::Writer writer;
  WriteJSON(writer);
  return writer.Take();
}

base::Result<SessionEvent> SessionEvent::FromJSON(const nlohmann::json& value) {
  base::json::ObjectReader reader = TRY(base::json::ObjectReader::From(value));
  SessionEvent event;
  TRY(internal::ReadString(reader, "event_ts", event.EventAt));
  TRY(internal::ReadString(reader, "actor", event.Actor));
  TRY(internal::ReadString(reader, "event_type", event.Type));
  TRY(internal::ReadString(reader, "text", event.Text));
  TRY(internal::ReadString(reader, "tool_name", event.ToolName));
  TRY(internal::ReadString(reader, "status", event.Status));
  std::optional<base::json::ObjectReader> payload = TRY(reader.Object("payload"));
  if (payload) event.Payload = payload->value();
  return event;
}

}  // namespace workercore
