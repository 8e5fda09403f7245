/*
 * Gives SessionEvent its JSON form through one declarative table shared by writing, encoding and
 * decoding, with its own codec for the free-form payload. DeliveryDelay has no entry in the table,
 * so it is neither written nor read.
 */
#include "workercore/session_event.h"

#include "base/json/record.h"

namespace workercore {
namespace {

namespace json = base::json;

// The payload is an object when present.
struct payloadCodec {
  // The payload goes to the writer as it stands; no key filtering or reordering happens here.
  void Write(json::Writer& writer, const nlohmann::json& payload) const { writer.Value(payload); }
  base::Error Read(const nlohmann::json& value, nlohmann::json& out) const {
    // Any non-object payload, such as an array or a string, fails with WrongType instead of being
    // stored.
    if (!value.is_object()) return json::WrongType("an object", value);
    out = value;
    return nullptr;
  }
};

// actor and event_type use Field and are written even when empty; the other members may be left
// out.
constexpr auto kSessionEventJSON =
    json::Object<SessionEvent>()
        .OmitEmpty("event_ts", &SessionEvent::EventAt)
        .Field("actor", &SessionEvent::Actor)
        .Field("event_type", &SessionEvent::Type)
        .OmitEmpty("text", &SessionEvent::Text)
        .OmitEmpty("tool_name", &SessionEvent::ToolName)
        .OmitEmpty("status", &SessionEvent::Status)
        .OmitEmpty("payload", &SessionEvent::Payload, payloadCodec{});

}  // namespace

void SessionEvent::WriteJSON(base::json::Writer& writer) const {
  kSessionEventJSON.Write(writer, *this);
}

std::string SessionEvent::ToJSON() const { return kSessionEventJSON.Encode(*this); }

base::Result<SessionEvent> SessionEvent::FromJSON(const nlohmann::json& value) {
  return kSessionEventJSON.Decode(value);
}

}  // namespace workercore
