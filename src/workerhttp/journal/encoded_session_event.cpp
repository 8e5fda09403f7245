#include "workerhttp/journal/encoded_session_event.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "base/json/reader.h"
#include "base/json/writer.h"

namespace workerhttp {
namespace {

const std::string& emptyEventBytes() {
  static const std::string bytes = workercore::SessionEvent{}.ToJSON();
  return bytes;
}

}  // namespace

encodedSessionEvent::encodedSessionEvent(const workercore::SessionEvent& event) {
  std::string bytes = event.ToJSON();
  // The writer grows its buffer by doubling; a queue holds many of these for long, and a
  // large journal's would take up to twice its bytes.
  bytes.shrink_to_fit();
  bytes_ = std::make_shared<const std::string>(std::move(bytes));
}

std::string_view encodedSessionEvent::Bytes() const {
  return bytes_ ? std::string_view(*bytes_) : std::string_view(emptyEventBytes());
}

base::Result<workercore::SessionEvent> encodedSessionEvent::Decode() const {
  return workercore::SessionEvent::FromJSON(TRY(base::json::Parse(Bytes())));
}

void encodedSessionEvent::WriteJSON(base::json::Writer& writer) const { writer.Raw(Bytes()); }

base::Result<encodedSessionEvent> encodedSessionEvent::FromJSON(const nlohmann::json& value) {
  return encodedSessionEvent(TRY(workercore::SessionEvent::FromJSON(value)));
}

}  // namespace workerhttp
