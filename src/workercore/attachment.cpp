#include "workercore/attachment.h"

#include <nlohmann/json.hpp>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "workercore/json_fields_internal.h"

namespace workercore {

void Attachment::WriteJSON(base::json::Writer& writer) const {
  writer.BeginObject();
  writer.Key("file_id").String(FileID);
  writer.Key("name").String(Name);
  writer.Key("mime").String(Mime);
  writer.Key("size").Int(Size);
  writer.EndObject();
}

base::Result<Attachment> Attachment::FromJSON(const nlohmann::json& value) {
  base::json::ObjectReader reader = TRY(base::json::ObjectReader::From(value));
  Attachment attachment;
  TRY(internal::ReadString(reader, "file_id", attachment.FileID));
  TRY(internal::ReadString(reader, "name", attachment.Name));
  TRY(internal::ReadString(reader, "mime", attachment.Mime));
  TRY(internal::ReadInt(reader, "size", attachment.Size));
  return attachment;
}

}  // namespace workercore
