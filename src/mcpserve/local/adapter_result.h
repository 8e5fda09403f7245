// How the local catalogue adapters answer: a failure reported inside the result object.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace mcpserve {

// {"ok": false, "error": message}: how the settings, task-file and storage adapters
// report a failure.
nlohmann::json adapterFailure(std::string_view message);
// The value, or adapterFailure with the failure's text.
nlohmann::json adapterResult(base::Result<nlohmann::json> result);

}  // namespace mcpserve
