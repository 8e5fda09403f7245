/*
 * Decodes what the agent sends into typed values: response ids, error objects and results,
 * session/update params and updates, and permission request params. Record shapes are read through
 * json::Object descriptors, while other checks are written by hand over nlohmann::json.
 * decodeUpdateParams runs before decodeUpdate, which reads the updateParams it produced.
 * textMember is the lenient reader that the other decoders share.
 */
#include "velmorrow/internal/acpclient/messages.h"

#include <memory>
#include <vector>

#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/json/writer.h"
#include "base/sprintf.h"
#include "velmorrow/internal/acpclient/errors.h"

namespace velmorrow::internal::acpclient {
namespace {

namespace json = base::json;

// Wire shape of "session/request_permission" params, filled by kPermissionParamsJSON before being
// turned into a PermissionRequest.
struct permissionParams {
  std::vector<PermissionOption> Options;
  std::string SessionID;
  nlohmann::json ToolCall;
};

// Maps the keys "code", "data" and "message" onto rpcErrorObject, and is used by responseError.
constexpr auto kRPCErrorJSON = json::Object<rpcErrorObject>()
                                   .Field("code", &rpcErrorObject::Code)
                                   .Field("data", &rpcErrorObject::Data)
                                   .Field("message", &rpcErrorObject::Message);

constexpr auto kPermissionParamsJSON = json::Object<permissionParams>()
                                           .Field("options", &permissionParams::Options)
                                           .Field("sessionId", &permissionParams::SessionID)
                                           .Field("toolCall", &permissionParams::ToolCall);

// The %w keeps ErrProtocolViolation matchable while the text names the case.
base::Error violation(std::string_view what) {
  return base::Errorf("%w: %s", ErrProtocolViolation, what);
}

// A text "content" block gives its text; anything else (a list of blocks included)
// gives none.
std::string contentText(const nlohmann::json& update) {
  // For example, {"content":{"type":"text","text":"hi"}} gives "hi", while {"content":[...]} or a
  // missing "type" gives "".
  auto content = update.find("content");
  if (content == update.end() || !content->is_object()) return "";
  if (textMember(*content, "type") != "text") return "";
  return textMember(*content, "text");
}

}  // namespace

std::string textMember(const nlohmann::json& object, std::string_view key) {
  // A non-object such as an array or null gives "" instead of being searched.
  if (!object.is_object()) return "";
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

base::Result<nlohmann::json> responseResult(std::string_view method, rpcResponse response) {
  // A transport failure wins over any error object or result in the same response.
  if (response.Transport) return base::Fail(response.Transport);
  if (response.Error) {
    auto failed = std::make_shared<RPCError>();
    failed->Method = std::string(method);
    failed->Code = response.Error->Code;
    failed->Message = response.Error->Message;
    // A null Data is left unset; otherwise it is stored as its JSON text, so {"detail":1} becomes
    // that string.
    if (!response.Error->Data.is_null()) failed->Data = json::Encode(response.Error->Data);
    return base::Fail(base::Error(std::move(failed)));
  }
  // An absent result is null here, so a response with neither result nor error also fails.
  if (!response.Result.is_object()) {
    return base::Fail(
        base::Errorf("%w: %s returned a non-object result", ErrProtocolViolation, method));
  }
  return std::move(response.Result);
}

base::Result<std::int64_t> responseID(const nlohmann::json& message) {
  // at() needs "id" to be present; the read loop only routes messages with an "id" here. An "id"
  // of 0 or below fails, for example "id": 0.
  base::Result<std::int64_t> id = json::ReadInt(message.at("id"), "id");
  if (!id || *id <= 0) return base::Fail(violation("response has invalid ID"));
  return *id;
}

base::Result<std::optional<rpcErrorObject>> responseError(const nlohmann::json& message) {
  auto error = message.find("error");
  // An explicit "error": null counts as no error.
  if (error == message.end() || error->is_null()) return std::nullopt;
  base::Result<rpcErrorObject> decoded = kRPCErrorJSON.Decode(*error);
  // The decoder's own message is dropped, and the same fixed text is returned for every bad shape.
  if (!decoded) return base::Fail(violation("response error is invalid"));
  return std::optional<rpcErrorObject>(std::move(*decoded));
}

base::Result<updateParams> decodeUpdateParams(const nlohmann::json& params) {
  // Built once and reused for every failure below.
  base::Error invalid = violation("session/update params are invalid");
  if (!params.is_object()) return base::Fail(invalid);
  updateParams decoded;
  // A null "sessionId" is treated like a missing one, which leaves SessionID empty; checkSession
  // accepts an empty id.
  if (auto id = params.find("sessionId"); id != params.end() && !id->is_null()) {
    if (!id->is_string()) return base::Fail(invalid);
    decoded.SessionID = id->get<std::string>();
  }
  auto update = params.find("update");
  if (update == params.end()) return base::Fail(invalid);
  // The update is copied unchecked, and its shape is judged later by decodeUpdate.
  decoded.Update = *update;
  return decoded;
}

base::Result<Update> decodeUpdate(const updateParams& params) {
  const nlohmann::json& update = params.Update;
  if (!update.is_object() || update.empty()) {
    return base::Fail(violation("session/update payload is invalid"));
  }
  // Any member that is missing or not text becomes "", and Raw holds the whole update as JSON
  // text.
  Update decoded{
      .SessionID = params.SessionID,
      .Kind = textMember(update, "sessionUpdate"),
      .Text = contentText(update),
      .ToolCallID = textMember(update, "toolCallId"),
      .Title = textMember(update, "title"),
      .Status = textMember(update, "status"),
      .Raw = json::Encode(update),
  };
  if (decoded.Kind.empty()) return base::Fail(violation("session/update has no kind"));
  return decoded;
}

base::Result<PermissionRequest> decodePermissionParams(const nlohmann::json& params) {
  base::Result<permissionParams> decoded = kPermissionParamsJSON.Decode(params);
  // "toolCall" may be null (absent) or an object, but "toolCall":"x" fails.
  if (!decoded || !(decoded->ToolCall.is_null() || decoded->ToolCall.is_object())) {
    return base::Fail(violation("permission request params are invalid"));
  }
  return PermissionRequest{decoded->SessionID, std::move(decoded->ToolCall),
                           std::move(decoded->Options), ""};
}

}  // namespace velmorrow::internal::acpclient
