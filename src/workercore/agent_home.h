// One configuration folder of an agent tool, advertised at registration.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace base::json {
class Writer;
}

namespace workercore {

struct AgentHome {
  std::string Tool;            // "tool"
  std::string Name;            // "name", omitted when empty ("default", ...)
  std::string Path;            // "path": absolute folder path
  bool Default = false;        // "default", omitted when false
  bool Exists = false;         // "exists", omitted when false
  bool Authenticated = false;  // "authenticated", omitted when false
  std::int64_t Mtime = 0;      // "mtime", omitted when zero: Unix seconds

  void WriteJSON(base::json::Writer& writer) const;
  std::string ToJSON() const;
  // Unknown members ignored, null reads as absent; a member of the wrong type fails.
  static base::Result<AgentHome> FromJSON(const nlohmann::json& value);

  bool operator==(const AgentHome&) const = default;
};

}  // namespace workercore
