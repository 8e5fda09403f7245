/*
 * Encodes and decodes an Attachment through one constant table of four keys, so the writer and the
 * decoder share the same key names; unlike AgentProfile it offers no ToJSON.
 */
#include "workercore/attachment.h"

#include "base/json/record.h"

namespace workercore {
namespace {

namespace json = base::json;

// Size goes through the same table as the texts, as a 64-bit integer.
constexpr auto kAttachmentJSON = json::Object<Attachment>()
                                     .Field("file_id", &Attachment::FileID)
                                     .Field("name", &Attachment::Name)
                                     .Field("mime", &Attachment::Mime)
                                     .Field("size", &Attachment::Size);

}  // namespace

void Attachment::WriteJSON(base::json::Writer& writer) const {
  kAttachmentJSON.Write(writer, *this);
}

base::Result<Attachment> Attachment::FromJSON(const nlohmann::json& value) {
  return kAttachmentJSON.Decode(value);
}

}  // namespace workercore
