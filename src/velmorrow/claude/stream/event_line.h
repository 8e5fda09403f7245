// One line of the agent's standard output read as an event, and how a "result" line
// says its turn ended.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The decoded line is held by value, so this record needs the complete JSON type.
#include <nlohmann/json.hpp>

#include "base/result.h"
#include "velmorrow/claude/stream/receipt.h"

namespace velmorrow::claude::stream {

struct decodedLine {
  Event event;           // Its type, session id and the line itself.
  nlohmann::json value;  // The whole line: always an object.
};

// Decodes one trimmed, non-empty line. Fails with ErrProtocolViolation "malformed
// JSON" unless the line is one JSON object, and "missing event type" when its "type"
// is absent, empty or not a text. A "session_id" that is not a text reads as empty.
base::Result<decodedLine> decodeLine(std::string_view line);

// How a "result" line ended its turn.
struct turnOutcome {
  std::string Subtype;   // "subtype"; empty when absent or not a text.
  bool IsError = false;  // "is_error"; false unless it is the boolean true.
  // "stop_reason", else "interrupted" for an aborted stream, "error", or "end_turn".
  std::string StopReason;
  // With IsError: the result's text ("result"), and the model provider's HTTP
  // status ("api_error_status", 0 unless an integer from 100 to 599).
  std::string Message;
  int Status = 0;
};

turnOutcome resultOutcome(const nlohmann::json& result);

// What a "system" line retrying a model request says when the provider refused the
// agent's credentials (its "error" is "authentication_failed" or its
// "error_status" 401): the error's text and status. Nullopt for any other line:
// other failures may pass on a retry.
struct refusedCredentials {
  std::string Message;
  int Status = 0;
};

std::optional<refusedCredentials> credentialsRefused(const nlohmann::json& line);

}  // namespace velmorrow::claude::stream
