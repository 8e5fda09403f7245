// How the local catalogue adapters answer: a failure reported inside the result object, and
// the check that a download was not cut at its limit.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/result.h"

namespace mcpserve {

struct rawHTTPResponse;

// {"ok": false, "error": message}: how the settings, task-file and storage adapters
// report a failure.
nlohmann::json adapterFailure(std::string_view message);
// The value, or adapterFailure with the failure's text.
nlohmann::json adapterResult(base::Result<nlohmann::json> result);

// Fails with downloadTooLarge when the raw request cut the body at its limit, so a cut
// download is never written as if whole.
base::Error checkWholeBody(const rawHTTPResponse& reply, std::string_view path);
// "GET <path>: the reply exceeds the 128 MiB download limit".
base::Error downloadTooLarge(std::string_view path);

}  // namespace mcpserve
