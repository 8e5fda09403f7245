#include "workercore/agent_home.h"

#include "base/json/record.h"

namespace workercore {
namespace {

namespace json = base::json;

constexpr auto kAgentHomeJSON = json::Object<AgentHome>(  //
    json::Field("tool", &AgentHome::Tool), json::OmitEmpty("name", &AgentHome::Name),
    json::Field("path", &AgentHome::Path), json::OmitEmpty("default", &AgentHome::Default),
    json::OmitEmpty("exists", &AgentHome::Exists),
    json::OmitEmpty("authenticated", &AgentHome::Authenticated),
    json::OmitEmpty("mtime", &AgentHome::Mtime));

}  // namespace

void AgentHome::WriteJSON(base::json::Writer& writer) const { kAgentHomeJSON.Write(writer, *this); }

std::string AgentHome::ToJSON() const { return kAgentHomeJSON.Encode(*this); }

base::Result<AgentHome> AgentHome::FromJSON(const nlohmann::json& value) {
  return kAgentHomeJSON.Decode(value);
}

}  // namespace workercore
