// Shaping what an agent driver reports into workercore results.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "workercore/result.h"

namespace nativeagent {

// The end of a turn that failed: "stopped" when err is (or wraps) a cancelled
// context's failure, an expired deadline not counting; "error" otherwise; with the
// error type, err's text and the native session id.
workercore::Result failedResult(std::string_view errorType, const base::Error& err,
                                std::string_view nativeSessionID);

// The output text of a JSON value: a string itself; an array's elements' texts run
// together; an object's first non-empty text under "result", "output", "text",
// "message" or "final_response"; anything else empty.
std::string valueOutput(const nlohmann::json& value);
// valueOutput of raw JSON text; text that does not decode gives "".
std::string rawOutput(std::string_view raw);

}  // namespace nativeagent
