// Reading what the agent sends: the parts of responses, session updates and
// permission requests the read loop routes by. Every failure wraps
// ErrProtocolViolation, except where said.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "velmorrow/internal/acpclient/types.h"

namespace velmorrow::internal::acpclient {

// The error object of a response.
struct rpcErrorObject {
  std::int64_t Code = 0;
  std::string Message;
  nlohmann::json Data;  // Null when absent.
};

// The answer delivered into a control request's slot: the agent's result or error
// object, or the failure of the connection instead.
struct rpcResponse {
  nlohmann::json Result;  // Null when the response had none.
  std::optional<rpcErrorObject> Error;
  base::Error Transport;
};

// What a request's caller gets: the Transport failure unchanged; an error object as
// an RPCError for `method`; else the result, which must be an object ("%s returned
// a non-object result").
base::Result<nlohmann::json> responseResult(std::string_view method, rpcResponse response);

// A response's "id": an integer above 0, else "response has invalid ID".
base::Result<std::int64_t> responseID(const nlohmann::json& message);
// A response's "error" when present and not null, else nullopt; an error that is not
// {"code": integer, "message": text, "data"} fails with "response error is invalid".
base::Result<std::optional<rpcErrorObject>> responseError(const nlohmann::json& message);

// The params of "session/update" before its update is read.
struct updateParams {
  std::string SessionID;
  nlohmann::json Update;
};
// "session/update params are invalid" unless params is an object with a text (or
// no) "sessionId" and an "update".
base::Result<updateParams> decodeUpdateParams(const nlohmann::json& params);
// The update, which must be an object with at least one member ("session/update
// payload is invalid") and a "sessionUpdate" kind ("session/update has no kind").
base::Result<Update> decodeUpdate(const updateParams& params);

// A "session/request_permission" request's params; "permission request params are
// invalid" unless "sessionId" is a text, "toolCall" an object and "options" a list
// of options (each may be absent). The request's Raw is left to the caller.
base::Result<PermissionRequest> decodePermissionParams(const nlohmann::json& params);

// The text of a member; missing or not a text gives "".
std::string textMember(const nlohmann::json& object, std::string_view key);

}  // namespace velmorrow::internal::acpclient
