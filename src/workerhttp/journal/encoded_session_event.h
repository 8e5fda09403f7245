// A queued session event kept as its canonical JSON bytes: encoded once, when it is
// queued or loaded, and shared by every copy made of it afterwards (a batch on the
// wire, the journal's record of what it last saved).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "workercore/session_event.h"

namespace base::json {
class Writer;
}

namespace workerhttp {

// The bytes never change once made, so a save writes exactly what SessionEvent's own
// JSON form would write for the event, without encoding it again. The delivery delay
// is not part of the bytes. A default one is the empty event's bytes.
class encodedSessionEvent {
 public:
  encodedSessionEvent() = default;
  explicit encodedSessionEvent(const workercore::SessionEvent& event);

  // The event's canonical JSON: SessionEvent::ToJSON() of what it was made from.
  std::string_view Bytes() const;
  // The event back from its bytes, DeliveryDelay zero. Fails only where the JSON
  // reader refuses what the writer wrote (a payload nested past the reader's depth).
  base::Result<workercore::SessionEvent> Decode() const;

  // Writes the bytes as they are.
  void WriteJSON(base::json::Writer& writer) const;
  // Reads a SessionEvent (SessionEvent::FromJSON's rules and failures) and keeps its
  // canonical bytes, so that an event is written the same whichever way it came.
  static base::Result<encodedSessionEvent> FromJSON(const nlohmann::json& value);

  // Copies share the bytes, so a copy compares equal without reading them.
  bool operator==(const encodedSessionEvent& other) const {
    return bytes_ == other.bytes_ || Bytes() == other.Bytes();
  }

 private:
  std::shared_ptr<const std::string> bytes_;  // Null only when default-made (or moved from).
};

}  // namespace workerhttp
