// The app-server's wire format: one JSON object per line, no "jsonrpc" member.
// Decoding and classifying incoming lines, request keys, and encoding what the
// client writes.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace velmorrow::codex::appserver {

struct ServerResponse;

// The first member among `names` whose value is a non-empty text, untrimmed; empty
// when none is (absent members, other types and empty texts are skipped). A value
// that is not an object has no members.
std::string firstString(const nlohmann::json& object,
                        std::initializer_list<std::string_view> names);

// The member's value when it is an object, else an empty object.
nlohmann::json objectMember(const nlohmann::json& object, std::string_view name);

// One incoming line, decoded.
struct incomingMessage {
  nlohmann::json body;  // Always an object.
  // The "id" member's text exactly as written, when it is a number; a decoded
  // number cannot tell 7 from 7.0.
  std::string idNumberText;
};

// Decodes the first JSON value of a trimmed, non-empty line; whatever follows it is
// ignored. Fails with ErrProtocolViolation "invalid JSON: ..." (not JSON, or not an
// object) or "message is not an object" (null).
base::Result<incomingMessage> decodeLine(std::string_view line);

enum class messageKind { ServerRequest, Notification, Response };

// A text "method" (an empty one counts) and any "id" (null counts) make a server
// request; the method alone a notification; the id alone a response. Neither fails
// with ErrProtocolViolation "message has neither method nor id".
base::Result<messageKind> classify(const nlohmann::json& message);

// The key pending requests are kept under: a number's text exactly as written (so
// 7.0 and 7 differ), a text's JSON encoding with its quotes. Any other id fails
// with ErrProtocolViolation "invalid request id".
base::Result<std::string> requestKey(const nlohmann::json& id, std::string_view numberText);

// A number written as a decimal integer that fits in 64 signed bits; 0 for every
// other value (fractions, exponents, out of range, non-numbers).
std::int64_t numberInt64(const nlohmann::json& value);

// {"id", "method", "params"} and {"method", "params"}, each with its line feed.
std::string encodeRequest(std::int64_t id, std::string_view method, const nlohmann::json& params);
std::string encodeNotification(std::string_view method, const nlohmann::json& params);
// The answer to a server request whose id is the JSON text idText (written back
// exactly). Fails with ErrProtocolViolation "encode request: ..." when the error's
// Data is not valid JSON.
base::Result<std::string> encodeServerAnswer(std::string_view idText,
                                             const ServerResponse& response);

}  // namespace velmorrow::codex::appserver
