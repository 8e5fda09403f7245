// What the Codex session makes of the app-server's events: session events for
// assistant messages and tool items (tool values redacted and bounded), the
// terminal status of a tool item, and the failure class of a failed turn.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "workercore/session_event.h"

namespace velmorrow::codex::appserver {
struct Event;
}

namespace nativeagent {

// Tool inputs, outputs and errors are cut to this many bytes of JSON text.
inline constexpr std::size_t kToolValueLimit = 16384;

// The session event of an assistant message, stamped with `now`.
workercore::SessionEvent codexAssistantEvent(const std::string& text,
                                             std::chrono::system_clock::time_point now);

// The session event of a started or finished tool item; nullopt for every other
// event and for an item without a call id.
std::optional<workercore::SessionEvent> codexSessionEvent(
    const velmorrow::codex::appserver::Event& event, std::chrono::system_clock::time_point now);

// "completed" or "error" for a finished tool item.
std::string codexTerminalStatus(const nlohmann::json& item);

// {"value", "bytes", "truncated"[, "omitted_bytes"]}: the redacted value, or the
// first kToolValueLimit bytes of its JSON text (never a cut character) when longer.
nlohmann::json boundedToolValue(const nlohmann::json& value);

// The value with every member under a secret-looking key replaced by "<redacted>"
// and secret assignments cut out of texts.
nlohmann::json redactToolValue(const nlohmann::json& value, const std::string& key);

// The first member among `keys` that is a text with non-blank content, trimmed.
std::string firstNonemptyString(const nlohmann::json& object,
                                std::initializer_list<std::string_view> keys);

struct codexFailure {
  std::string ErrorType;
  std::string ErrorMessage;
};
// The failure class of a failed turn, from its "turn" object. The agent's own
// message is not passed on.
codexFailure codexTurnFailure(const nlohmann::json& turn);

// "usageLimitExceeded", "UsageLimitExceeded" and "usage-limit-exceeded" all give
// "usage_limit_exceeded"; at most 80 bytes.
std::string normalizeCodexErrorInfo(const std::string& info);

// Whole milliseconds from start to end, at least 1; 0 for an unknown (zero) start
// or an end before the start.
std::int64_t elapsedMilliseconds(std::chrono::system_clock::time_point start,
                                 std::chrono::system_clock::time_point end);

}  // namespace nativeagent
