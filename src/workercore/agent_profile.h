// An agent login profile that the backend knows for this worker.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace base::json {
class Writer;
}

namespace workercore {

struct AgentProfile {
  std::string ID;        // "id"
  std::string WorkerID;  // "worker_id"
  std::string Tool;      // "tool"
  std::string Name;      // "name"
  std::string HomePath;  // "home_path"

  // Every member always written, in the order above.
  void WriteJSON(base::json::Writer& writer) const;
  std::string ToJSON() const;
  // Unknown members ignored, null reads as empty; a non-text member fails.
  static base::Result<AgentProfile> FromJSON(const nlohmann::json& value);

  bool operator==(const AgentProfile&) const = default;
};

}  // namespace workercore
