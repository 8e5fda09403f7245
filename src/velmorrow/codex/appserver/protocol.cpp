/*
 * Turns app-server lines into JSON objects and turns outgoing messages into lines, one object per
 * line feed. decodeLine parses a line and, when the id is a number, keeps that id's text as
 * written. classify sorts the object into server request, notification or response. requestKey
 * combines the id with that kept text to make the key pending requests are filed under. The
 * encoders build each outgoing object with base::json::Writer and end it with the line feed.
 */
#include "velmorrow/codex/appserver/protocol.h"

#include <limits>
#include <string>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "velmorrow/codex/appserver/errors.h"
#include "velmorrow/codex/appserver/types.h"

namespace velmorrow::codex::appserver {
namespace {

// The text of the message's "id" exactly as written (the last one, as the decoder
// keeps the last of duplicate members).
std::string rawIDText(std::string_view line) {
  // FirstValueText isolates the first JSON value, so this tolerates the same trailing data as
  // decodeLine. If the line cannot be split into members, the result is an empty text, which
  // requestKey then rejects.
  std::optional<std::string_view> first = base::json::FirstValueText(line);
  if (!first) return {};
  auto members = base::json::RawMembers(*first);
  if (!members) return {};
  std::string text;
  for (const auto& [key, value] : *members)
    if (key == "id") text = value;
  return text;
}

// A decoded integer's decimal text is the text as written, except for 0, which may
// have been written "-0", and for anything with a fraction or an exponent.
std::string idNumberText(const nlohmann::json& id, std::string_view line) {
  // Unsigned is tried first because a non-negative decoded integer may be beyond the signed range.
  // A nonzero integer re-renders to the digits it was written with, since JSON allows no leading
  // zeros or plus sign: 7 gives "7". Zero, 7.0 and 1e2 fall through to the raw text and keep their
  // written form, such as "-0", "7.0" or "1e2".
  if (id.is_number_unsigned() && id.get<std::uint64_t>() != 0)
    return std::to_string(id.get<std::uint64_t>());
  if (id.is_number_integer() && id.get<std::int64_t>() != 0)
    return std::to_string(id.get<std::int64_t>());
  return rawIDText(line);
}

}  // namespace

std::string firstString(const nlohmann::json& object,
                        std::initializer_list<std::string_view> names) {
  if (!object.is_object()) return {};
  for (std::string_view name : names) {
    auto it = object.find(name);
    if (it == object.end() || !it->is_string()) continue;
    const auto& text = it->get_ref<const std::string&>();
    if (!text.empty()) return text;
  }
  return {};
}

nlohmann::json objectMember(const nlohmann::json& object, std::string_view name) {
  if (!object.is_object()) return nlohmann::json::object();
  auto it = object.find(name);
  if (it == object.end() || !it->is_object()) return nlohmann::json::object();
  return *it;
}

base::Result<incomingMessage> decodeLine(std::string_view line) {
  auto parsed = base::json::Parse(line, {.AllowTrailingData = true});
  if (!parsed)
    return base::Fail(
        base::WithDetail(ErrProtocolViolation, "invalid JSON: " + parsed.error().message()));
  if (parsed->is_null())
    return base::Fail(base::WithDetail(ErrProtocolViolation, "message is not an object"));
  // The detail names the decoded type. For an array it reads "invalid JSON: json: cannot read
  // array as an object".
  if (!parsed->is_object())
    return base::Fail(base::WithDetail(
        ErrProtocolViolation,
        std::string("invalid JSON: json: cannot read ") + parsed->type_name() + " as an object"));
  incomingMessage message{std::move(*parsed), {}};
  auto id = message.body.find("id");
  // Only numeric ids need their written text. requestKey re-encodes a text id from its decoded
  // value.
  if (id != message.body.end() && id->is_number()) message.idNumberText = idNumberText(*id, line);
  return message;
}

base::Result<messageKind> classify(const nlohmann::json& message) {
  auto method = message.find("method");
  bool hasMethod = method != message.end() && method->is_string();
  // contains counts an id of any type, null included, while the method counts only when it is a
  // text.
  bool hasID = message.contains("id");
  if (hasMethod && hasID) return messageKind::ServerRequest;
  if (hasMethod) return messageKind::Notification;
  if (hasID) return messageKind::Response;
  return base::Fail(base::WithDetail(ErrProtocolViolation, "message has neither method nor id"));
}

base::Result<std::string> requestKey(const nlohmann::json& id, std::string_view numberText) {
  // A numeric id with an empty numberText means its written text could not be recovered, so it
  // falls to the failure. A text id keeps its quotes, so the string "7" is keyed as "\"7\"" and
  // never collides with the number 7.
  if (id.is_number() && !numberText.empty()) return std::string(numberText);
  if (id.is_string()) return base::json::Encode(id);
  return base::Fail(base::WithDetail(ErrProtocolViolation, "invalid request id"));
}

std::int64_t numberInt64(const nlohmann::json& value) {
  // nlohmann reports unsigned values as integers too, so they are excluded here and range-checked
  // below. For example, 2^63 decodes as unsigned and yields 0, while 2^63-1 fits and is returned.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned() &&
      value.get<std::uint64_t>() <=
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(value.get<std::uint64_t>());
  return 0;
}

std::string encodeRequest(std::int64_t id, std::string_view method, const nlohmann::json& params) {
  base::json::Writer writer;
  writer.BeginObject().Key("id").Int(id).Key("method").String(method).Key("params").Value(params);
  writer.EndObject();
  return writer.Take() + "\n";
}

std::string encodeNotification(std::string_view method, const nlohmann::json& params) {
  base::json::Writer writer;
  writer.BeginObject().Key("method").String(method).Key("params").Value(params).EndObject();
  return writer.Take() + "\n";
}

base::Result<std::string> encodeServerAnswer(std::string_view idText,
                                             const ServerResponse& response) {
  base::json::Writer writer;
  writer.BeginObject();
  if (response.Error) {
    const RPCError& error = *response.Error;
    writer.Key("error")
        .BeginObject()
        .Key("code")
        .Int(error.Code)
        .Key("message")
        .String(error.Message);
    if (!error.Data.empty()) {
      // Written compact: raw text with line feeds would break the framing.
      auto data = base::json::Parse(error.Data);
      if (!data)
        return base::Fail(
            base::WithDetail(ErrProtocolViolation, "encode request: " + data.error().message()));
      writer.Key("data").Value(*data);
    }
    writer.EndObject();
  }
  // idText is written raw, so a numeric id goes back exactly as the server wrote it, and 7.0 stays
  // 7.0. The result is written only when there is no error, so an answer never carries both.
  writer.Key("id").Raw(idText);
  if (!response.Error) writer.Key("result").Value(response.Result);
  writer.EndObject();
  return writer.Take() + "\n";
}

}  // namespace velmorrow::codex::appserver
