/*
 * Maps the five AgentProfile members to their JSON keys in one constant table, and routes writing,
 * encoding to text and decoding through that table, so the three operations always use the same
 * keys.
 */
#include "workercore/agent_profile.h"

#include "base/json/record.h"

namespace workercore {
namespace {

namespace json = base::json;

// A member added to AgentProfile needs its own Field entry here to be written or read.
constexpr auto kAgentProfileJSON = json::Object<AgentProfile>()
                                       .Field("id", &AgentProfile::ID)
                                       .Field("worker_id", &AgentProfile::WorkerID)
                                       .Field("tool", &AgentProfile::Tool)
                                       .Field("name", &AgentProfile::Name)
                                       .Field("home_path", &AgentProfile::HomePath);

}  // namespace

void AgentProfile::WriteJSON(base::json::Writer& writer) const {
  kAgentProfileJSON.Write(writer, *this);
}

std::string AgentProfile::ToJSON() const { return kAgentProfileJSON.Encode(*this); }

base::Result<AgentProfile> AgentProfile::FromJSON(const nlohmann::json& value) {
  return kAgentProfileJSON.Decode(value);
}

}  // namespace workercore
