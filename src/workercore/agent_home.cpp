#include "workercore/agent_home.h"

#include <nlohmann/json.hpp>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "workercore/json_fields_internal.h"

namespace workercore {

void AgentHome::WriteJSON(base::json::Writer& writer) const {
  writer.BeginObject();
  writer.Key("tool").String(Tool);
  internal::WriteStringOmitEmpty(writer, "name", Name);
  writer.Key("path").String(Path);
  internal::WriteBoolOmitEmpty(writer, "default", Default);
  internal::WriteBoolOmitEmpty(writer, "exists", Exists);
  internal::WriteBoolOmitEmpty(writer, "authenticated", Authenticated);
  internal::WriteIntOmitEmpty(writer, "mtime", Mtime);
  writer.EndObject();
}

std::string AgentHome::ToJSON() const {
  base::json::Writer writer;
  WriteJSON(writer);
  return writer.Take();
}

base::Result<AgentHome> AgentHome::FromJSON(const nlohmann::json& value) {
  base::json::ObjectReader reader = TRY(base::json::ObjectReader::From(value));
  AgentHome home;
  TRY(internal::ReadString(reader, "tool", home.Tool));
  TRY(internal::ReadString(reader, "name", home.Name));
  TRY(internal::ReadString(reader, "path", home.Path));
  TRY(internal::ReadBool(reader, "default", home.Default));
  TRY(internal::ReadBool(reader, "exists", home.Exists));
  TRY(internal::ReadBool(reader, "authenticated", home.Authenticated));
  TRY(internal::ReadInt(reader, "mtime", home.Mtime));
  return home;
}

}  // namespace workercore
