// The poll reply's "session_log_interest": which sessions someone is viewing, and for
// how long that answer holds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace base::json {
class Writer;
}

namespace workerhttp {

struct sessionLogInterest {
  std::vector<std::string> ActiveSessionIDs{};  // "active_session_ids"
  std::int64_t TTLMS = 0;                       // "ttl_ms"

  // A "ttl_ms" from 1 to 15000 and at most 320 ids; any other interest is ignored.
  bool Valid() const;

  void WriteJSON(base::json::Writer& writer) const;
  static base::Result<sessionLogInterest> FromJSON(const nlohmann::json& value);
  bool operator==(const sessionLogInterest&) const = default;
};

}  // namespace workerhttp
