// The ACP wire format as the client writes it: JSON-RPC 2.0, one compact object a
// line with its keys in ascending order; the params of each request; and the
// readers of the results the client looks into.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "velmorrow/internal/acpclient/types.h"

namespace velmorrow::internal::acpclient {

// {"id", "jsonrpc": "2.0", "method", "params"} and its line feed.
std::string encodeRequest(std::int64_t id, std::string_view method, const nlohmann::json& params);
// {"jsonrpc": "2.0", "method", "params"} and its line feed.
std::string encodeNotification(std::string_view method, const nlohmann::json& params);
// The answer to a permission request whose "id" is the JSON text idText, written
// back exactly: "selected" with the option id, or "cancelled" without one.
std::string encodePermissionAnswer(std::string_view idText,
                                   const std::optional<std::string>& optionID);
// The -32601 answer to an agent request for a method the client does not offer.
std::string encodeUnsupportedMethod(std::string_view idText, std::string_view method);

nlohmann::json initializeParams();
nlohmann::json newSessionParams(std::string_view directory, const SessionOptions& options);
nlohmann::json loadSessionParams(std::string_view sessionID, std::string_view directory,
                                 const SessionOptions& options);
nlohmann::json setConfigOptionParams(std::string_view sessionID, std::string_view key,
                                     std::string_view value);
nlohmann::json promptParams(std::string_view sessionID, std::string_view prompt,
                            const PromptOptions& options);
nlohmann::json cancelParams(std::string_view sessionID);

// The "initialize" result. A missing or non-integer "protocolVersion", or badly
// formed "authMethods", fails ("json: ...").
base::Result<InitializeResult> decodeInitializeResult(const nlohmann::json& result);
// The "configOptions" of a "session/set_config_option" result as id to current
// value; entries with an empty id are skipped and a later entry wins. Badly formed
// entries fail ("json: ...").
base::Result<std::map<std::string, std::string>> decodeConfigOptions(const nlohmann::json& result);
// The ids of the configuration options a "session/new" or "session/load" result
// offers ("configOptions"). Read leniently, as only the ids matter: anything but a
// list of objects with a text "id" offers nothing.
std::set<std::string> offeredConfigOptions(const nlohmann::json& result);

}  // namespace velmorrow::internal::acpclient
