#include "workercore/agent_home.h"

#include "base/json/record.h"

namespace workercore {
namespace {

namespace json = base::json;

// tool and path are always written. The other five members are left out when they hold an empty
// value.
constexpr auto kAgentHomeJSON = json::Object<AgentHome>()
                                    .Field("tool", &AgentHome::Tool)
                                    .OmitEmpty("name", &AgentHome::Name)
                                    .Field("path", &AgentHome::Path)
                                    .OmitEmpty("default", &AgentHome::Default)
                                    .OmitEmpty("exists", &AgentHome::Exists)
                                    .OmitEmpty("authenticated", &AgentHome::Authenticated)
                                    .OmitEmpty("mtime", &AgentHome::Mtime);

}  // namespace

// Streams the record into an enclosing writer, for use when an AgentHome is nested inside a larger
// JSON value.
void AgentHome::WriteJSON(base::json::Writer& writer) const { kAgentHomeJSON.Write(writer, *this); }

// Encodes the record into a string of its own with the same field table.
std::string AgentHome::ToJSON() const { return kAgentHomeJSON.Encode(*this); }

base::Result<AgentHome> AgentHome::FromJSON(const nlohmann::json& value) {
  // Decoding uses the table that writes the record, so names written by ToJSON are the names read
  // back here.
  return kAgentHomeJSON.Decode(value);
}

}  // namespace workercore
