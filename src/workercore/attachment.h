// A file attached to a command, downloaded before the agent starts.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace base::json {
class Writer;
}

namespace workercore {

struct Attachment {
  std::string FileID;     // "file_id": the backend's id, used to download it.
  std::string Name;       // "name": the file name the user gave.
  std::string Mime;       // "mime": the media type; may be empty.
  std::int64_t Size = 0;  // "size": in bytes, as the backend states it.

  // {"file_id","name","mime","size"}, every member always written.
  void WriteJSON(base::json::Writer& writer) const;
  // Unknown members are ignored; null members read as empty. Fails on a non-object
  // or a member of the wrong type.
  static base::Result<Attachment> FromJSON(const nlohmann::json& value);

  bool operator==(const Attachment&) const = default;
};

}  // namespace workercore
