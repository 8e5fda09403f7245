/*
 * Turns one opencode log line into a provider event, or nothing. providerRecord takes the line
 * apart, and only a record for the primary "build" agent with a positive timestamp goes further.
 * Each such event carries the timestamp and a hash of run, session, provider and model, so lines
 * from one stream share a key. An info "stream" line marks the stream's start. An error "stream
 * error" line becomes a provider error only when its error part names AI_APICallError, and its
 * message is then a fixed text picked by keywords from the error's detail.
 */
#include "velmorrow/opencode/acp/provider.h"

#include <string>

#include <nlohmann/json.hpp>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/system/hash.h"
#include "base/text/strings.h"
#include "velmorrow/opencode/acp/provider_record.h"

namespace velmorrow::opencode::acp {
namespace {

using internal::acpclient::ProviderEvent;

constexpr std::string_view kAPICallError = "AI_APICallError";

// The message of an error object: its own "message" text, else its "data" object's,
// else its "error" object's.
std::string errorDetail(const nlohmann::json& error) {
  // A non-object gives "", so the search stops at strings, arrays and numbers; "data" is tried
  // before "error", and an empty result from "data" falls through to "error".
  if (!error.is_object()) return "";
  if (auto message = error.find("message"); message != error.end() && message->is_string())
    return message->get<std::string>();
  if (auto data = error.find("data"); data != error.end()) {
    std::string detail = errorDetail(*data);
    if (!detail.empty()) return detail;
  }
  if (auto inner = error.find("error"); inner != error.end()) return errorDetail(*inner);
  return "";
}

bool namesAPICallError(const nlohmann::json& name) {
  return name.is_string() && base::TrimSpace(name.get_ref<const std::string&>()) == kAPICallError;
}

// The detail of an error value recognised as the provider's API call failure. An
// object is judged by its "name", else its "type", else what it holds under "error"
// and then "data"; a text by the part before its first ":".
std::optional<std::string> exactProviderError(const nlohmann::json& error) {
  if (error.is_object()) {
    // Whichever of "name" and "type" comes first decides the case. A tag that is present but names
    // something else rejects the object without looking inside:
    // {"name":"TypeError","error":{"name":"AI_APICallError"}} gives nullopt.
    for (const char* key : {"name", "type"}) {
      auto tag = error.find(key);
      if (tag == error.end()) continue;
      if (!namesAPICallError(*tag)) return std::nullopt;
      return errorDetail(error);
    }
    for (const char* key : {"error", "data"}) {
      auto inner = error.find(key);
      if (inner == error.end()) continue;
      if (std::optional<std::string> detail = exactProviderError(*inner)) return detail;
    }
    return std::nullopt;
  }
  if (!error.is_string()) return std::nullopt;
  std::string text(base::TrimSpace(error.get_ref<const std::string&>()));
  // A JSON-quoted text such as "\"AI_APICallError: x\"" is unquoted first; when it does not parse,
  // the text is kept as it is.
  if (text.starts_with('"')) {
    base::Result<nlohmann::json> decoded = base::json::Parse(text);
    if (decoded && decoded->is_string())
      text = std::string(base::TrimSpace(decoded->get_ref<const std::string&>()));
  }
  // With no colon, substr(0, npos) is the whole text. "AI_APICallError: rate limit" gives "rate
  // limit", and a bare "AI_APICallError" gives an empty detail that still counts as recognised.
  std::size_t colon = text.find(':');
  if (base::TrimSpace(std::string_view(text).substr(0, colon)) != kAPICallError)
    return std::nullopt;
  if (colon == std::string::npos) return "";
  return std::string(base::TrimSpace(std::string_view(text).substr(colon + 1)));
}

// A fixed text for the detail's first line: the provider's own words never leave.
std::string_view safeProviderDetail(std::string_view detail) {
  // Only the first line is read, in lower case, and the order of the checks decides overlaps. "Too
  // Many Requests: quota exceeded" gives the rate-limit text, and "monthly usage limit" is matched
  // before the wider "usage limit".
  std::string line = base::LowerASCII(base::TrimSpace(detail.substr(0, detail.find('\n'))));
  auto has = [&line](std::string_view part) { return line.find(part) != std::string::npos; };
  if (has("hosted in china") && has("requires explicit opt in"))
    return "The selected model requires consent for hosting in China. Review the provider's "
           "consent settings or choose another model";
  if (has("monthly usage limit")) return "Monthly usage limit reached";
  if (has("rate limit") || has("too many requests")) return "Provider rate limit reached";
  if (has("quota") || has("usage limit")) return "Provider usage quota reached";
  if (has("billing") || has("payment")) return "Provider billing restriction";
  if (has("authentication") || has("unauthorized") || has("invalid api key"))
    return "Provider authentication failed";
  if (has("timed out") || has("timeout")) return "Provider request timed out";
  return "Provider API request failed";
}

// SHA-256 of the compact JSON list of the four parts, in lowercase hex.
std::string correlationKey(const providerLogRecord& record) {
  base::json::Writer writer;
  // The fields have a fixed order, so the same four values always give the same key.
  writer.Strings(
      std::vector<std::string>{record.Run, record.SessionID, record.ProviderID, record.ModelID});
  return base::SHA256Hex(writer.Bytes());
}

bool isPrimaryBuildAgent(const providerLogRecord& record) {
  // An empty mode counts as primary.
  return !record.Small && record.Agent == "build" &&
         (record.Mode.empty() || record.Mode == "primary");
}

}  // namespace

std::optional<ProviderEvent> classifyProviderEvent(std::string_view line) {
  std::optional<providerLogRecord> record = providerRecord(line);
  // A zero or negative timestamp, which includes any time before the epoch, is dropped.
  if (!record || record->TimestampMS <= 0 || !isPrimaryBuildAgent(*record)) return std::nullopt;
  ProviderEvent event;
  event.EmittedAtMS = record->TimestampMS;
  event.CorrelationKey = correlationKey(*record);
  if (record->Level == "info" && record->Message == "stream") {
    event.Kind = std::string(internal::acpclient::kPrimaryStreamStarted);
    return event;
  }
  // Level and message arrive already lower-cased from providerRecord.
  if (record->Level != "error" || record->Message != "stream error") return std::nullopt;
  std::optional<std::string> detail = exactProviderError(record->Error);
  if (!detail) return std::nullopt;
  event.Kind = std::string(internal::acpclient::kProviderError);
  // For example, "AI_APICallError: Provider rate limit reached".
  event.SafeMessage = std::string(kAPICallError) + ": " + std::string(safeProviderDetail(*detail));
  return event;
}

}  // namespace velmorrow::opencode::acp
