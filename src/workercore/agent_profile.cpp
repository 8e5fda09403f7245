#include "workercore/agent_profile.h"

#include <nlohmann/json.hpp>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "workercore/json_fields_internal.h"

namespace workercore {

void AgentProfile::WriteJSON(base::json::Writer& writer) const {
  writer.BeginObject();
  writer.Key("id").String(ID);
  writer.Key("worker_id").String(WorkerID);
  writer.Key("tool").String(Tool);
  writer.Key("name").String(Name);
  writer.Key("home_path").String(HomePath);
  writer.EndObject();
}

std::string AgentProfile::ToJSON() const {
  base::json::Writer writer;
  WriteJSON(writer);
  return writer.Take();
}

base::Result<AgentProfile> AgentProfile::FromJSON(const nlohmann::json& value) {
  base::json::ObjectReader reader = TRY(base::json::ObjectReader::From(value));
  AgentProfile profile;
  TRY(internal::ReadString(reader, "id", profile.ID));
  TRY(internal::ReadString(reader, "worker_id", profile.WorkerID));
  TRY(internal::ReadString(reader, "tool", profile.Tool));
  TRY(internal::ReadString(reader, "name", profile.Name));
  TRY(internal::ReadString(reader, "home_path", profile.HomePath));
  return profile;
}

}  // namespace workercore
