// The session listing's steps: the rows of one page and the compact row an agent sees.
#pragma once

#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace mcpserve {

// The page's "sessions" objects (other elements skipped). Fails with "session list
// response is not an object" or "session list response sessions is not a list".
base::Result<std::vector<nlohmann::json>> sessionRows(const nlohmann::json& reply);

// The compact row of a backend summary row (34 keys), or nullopt when the row is ended and
// ended rows are not wanted.
std::optional<nlohmann::json> compactSession(const nlohmann::json& row, bool includeEnded);

}  // namespace mcpserve
