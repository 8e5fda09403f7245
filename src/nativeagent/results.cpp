/*
 * Shapes agent-driver output into workercore results. failedResult fills a failed turn's fields
 * from an error, and rawOutput parses JSON text and hands the value to valueOutput, which recurses
 * through strings, arrays and objects to collect the output text.
 */
#include "nativeagent/results.h"

#include <nlohmann/json.hpp>

#include "base/concurrency/context.h"
#include "base/json/reader.h"

namespace nativeagent {

workercore::Result failedResult(std::string_view errorType, const base::Error& err,
                                std::string_view nativeSessionID) {
  workercore::Result result;
  // Only a failure that base::Is matches to ErrCanceled reads "stopped"; every other failure reads
  // "error".
  result.Status = base::Is(err, base::ErrCanceled) ? "stopped" : "error";
  result.NativeSessionID = std::string(nativeSessionID);
  result.ErrorType = std::string(errorType);
  result.ErrorMessage = err.message();
  return result;
}

std::string valueOutput(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_array()) {
    std::string text;
    for (const nlohmann::json& element : value) text += valueOutput(element);
    return text;
  }
  if (!value.is_object()) return "";
  // Keys are tried in this order, and an empty text falls through to the next key:
  // {"result":"","output":"done"} gives "done".
  for (const char* key : {"result", "output", "text", "message", "final_response"}) {
    auto it = value.find(key);
    if (it == value.end()) continue;
    std::string text = valueOutput(*it);
    if (!text.empty()) return text;
  }
  return "";
}

std::string rawOutput(std::string_view raw) {
  base::Result<nlohmann::json> value = base::json::Parse(raw);
  return value ? valueOutput(*value) : "";
}

}  // namespace nativeagent
