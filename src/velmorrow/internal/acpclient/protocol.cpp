/*
 * Builds the lines the client writes to the agent and reads the results it inspects. The encoders
 * write each key by hand in ascending order and end the object with a line feed, so one message is
 * one line. Params are built as nlohmann::json objects, whose default map storage also keeps keys
 * sorted, and are then wrapped by encodeRequest or encodeNotification. Results are read through
 * json::Object descriptors, except offeredConfigOptions, which walks the JSON directly.
 */
#include "velmorrow/internal/acpclient/protocol.h"

#include <vector>

#include "base/json/record.h"
#include "base/json/writer.h"

namespace velmorrow::internal::acpclient {
namespace {

namespace json = base::json;

constexpr std::string_view kJSONRPCVersion = "2.0";

// Only these two "initialize" fields are read; the whole result is kept as Raw by
// decodeInitializeResult.
struct initializeWire {
  std::vector<AuthMethod> AuthMethods;
  std::int64_t ProtocolVersion = 0;
};

// WriteJSON and FromJSON both delegate to kConfigOptionJSON, so a configOption is written and read
// through that descriptor.
struct configOption {
  std::string CurrentValue;
  std::string ID;

  void WriteJSON(json::Writer& writer) const;
  static base::Result<configOption> FromJSON(const nlohmann::json& value);
};

struct configOptionsWire {
  std::vector<configOption> ConfigOptions;
};

constexpr auto kInitializeJSON = json::Object<initializeWire>()
                                     .Field("authMethods", &initializeWire::AuthMethods)
                                     .Field("protocolVersion", &initializeWire::ProtocolVersion);

constexpr auto kConfigOptionJSON = json::Object<configOption>()
                                       .Field("currentValue", &configOption::CurrentValue)
                                       .Field("id", &configOption::ID);

constexpr auto kConfigOptionsJSON =
    json::Object<configOptionsWire>().Field("configOptions", &configOptionsWire::ConfigOptions);

void configOption::WriteJSON(json::Writer& writer) const { kConfigOptionJSON.Write(writer, *this); }
base::Result<configOption> configOption::FromJSON(const nlohmann::json& value) {
  return kConfigOptionJSON.Decode(value);
}

// A null, empty or non-object meta adds no "_meta" key.
void addMeta(nlohmann::json& params, const nlohmann::json& meta) {
  if (meta.is_object() && !meta.empty()) params["_meta"] = meta;
}

nlohmann::json sessionParams(std::string_view directory, const SessionOptions& options) {
  // "mcpServers" is always sent, as [] when there are none, and each server is appended unchanged.
  nlohmann::json params = {{"cwd", directory}, {"mcpServers", nlohmann::json::array()}};
  for (const nlohmann::json& server : options.MCPServers) params["mcpServers"].push_back(server);
  addMeta(params, options.Meta);
  return params;
}

}  // namespace

std::string encodeRequest(std::int64_t id, std::string_view method, const nlohmann::json& params) {
  json::Writer writer;
  // Keys go in ascending order: id, jsonrpc, method, params.
  writer.BeginObject().Key("id").Int(id).Key("jsonrpc").String(kJSONRPCVersion);
  writer.Key("method").String(method).Key("params").Value(params).EndObject();
  // The line feed ends the message; one message per line is what the read loop splits on.
  return writer.Take() + "\n";
}

std::string encodeNotification(std::string_view method, const nlohmann::json& params) {
  json::Writer writer;
  writer.BeginObject().Key("jsonrpc").String(kJSONRPCVersion);
  writer.Key("method").String(method).Key("params").Value(params).EndObject();
  return writer.Take() + "\n";
}

std::string encodePermissionAnswer(std::string_view idText,
                                   const std::optional<std::string>& optionID) {
  json::Writer writer;
  // Raw writes idText verbatim, so an id of 7 or "7" returns exactly as the agent sent it.
  writer.BeginObject().Key("id").Raw(idText).Key("jsonrpc").String(kJSONRPCVersion);
  writer.Key("result").BeginObject().Key("outcome").BeginObject();
  // optionId is written before outcome to keep ascending order. For example, "allow" gives
  // {"id":3,"jsonrpc":"2.0","result":{"outcome":{"optionId":"allow","outcome":"selected"}}}.
  if (optionID) writer.Key("optionId").String(*optionID);
  writer.Key("outcome").String(optionID ? "selected" : "cancelled");
  writer.EndObject().EndObject().EndObject();
  return writer.Take() + "\n";
}

std::string encodeUnsupportedMethod(std::string_view idText, std::string_view method) {
  // -32601 is JSON-RPC's "method not found".
  json::Writer writer;
  // "error" comes before "id" and "jsonrpc" to keep ascending order.
  writer.BeginObject().Key("error").BeginObject().Key("code").Int(-32601);
  // For example, the method "fs/read_text_file" gives "unsupported client method:
  // fs/read_text_file".
  writer.Key("message").String(std::string("unsupported client method: ").append(method));
  writer.EndObject().Key("id").Raw(idText).Key("jsonrpc").String(kJSONRPCVersion).EndObject();
  return writer.Take() + "\n";
}

// Advertises no file-system or terminal capability, so the agent should not call those methods; if
// it does, it gets encodeUnsupportedMethod.
nlohmann::json initializeParams() {
  return {
      {"clientCapabilities",
       {{"fs", {{"readTextFile", false}, {"writeTextFile", false}}}, {"terminal", false}}},
      {"clientInfo", {{"name", "velmorrow"}, {"version", "1"}}},
      {"protocolVersion", 1},
  };
}

nlohmann::json newSessionParams(std::string_view directory, const SessionOptions& options) {
  return sessionParams(directory, options);
}

nlohmann::json loadSessionParams(std::string_view sessionID, std::string_view directory,
                                 const SessionOptions& options) {
  nlohmann::json params = sessionParams(directory, options);
  // Added to the same object, so the keys stay sorted: cwd, mcpServers, sessionId.
  params["sessionId"] = sessionID;
  return params;
}

nlohmann::json setConfigOptionParams(std::string_view sessionID, std::string_view key,
                                     std::string_view value) {
  return {{"configId", key}, {"sessionId", sessionID}, {"value", value}};
}

nlohmann::json promptParams(std::string_view sessionID, std::string_view prompt,
                            const PromptOptions& options) {
  // The prompt is sent as a single text content block.
  nlohmann::json params = {
      {"prompt", nlohmann::json::array({{{"text", prompt}, {"type", "text"}}})},
      {"sessionId", sessionID},
  };
  addMeta(params, options.Meta);
  return params;
}

nlohmann::json cancelParams(std::string_view sessionID) { return {{"sessionId", sessionID}}; }

base::Result<InitializeResult> decodeInitializeResult(const nlohmann::json& result) {
  // A decode failure is passed up unchanged by TRY.
  initializeWire wire = TRY(kInitializeJSON.Decode(result));
  return InitializeResult{wire.ProtocolVersion, std::move(wire.AuthMethods), json::Encode(result)};
}

base::Result<std::map<std::string, std::string>> decodeConfigOptions(const nlohmann::json& result) {
  configOptionsWire wire = TRY(kConfigOptionsJSON.Decode(result));
  std::map<std::string, std::string> current;
  for (configOption& option : wire.ConfigOptions) {
    // The value is moved out, since the decoded wire is discarded afterwards.
    if (!option.ID.empty()) current[option.ID] = std::move(option.CurrentValue);
  }
  return current;
}

std::set<std::string> offeredConfigOptions(const nlohmann::json& result) {
  std::set<std::string> offered;
  auto options = result.find("configOptions");
  if (options == result.end() || !options->is_array()) return offered;
  for (const nlohmann::json& option : *options) {
    if (!option.is_object()) continue;
    auto id = option.find("id");
    // An empty id offers nothing, and duplicate ids collapse in the set.
    if (id != option.end() && id->is_string() && !id->get_ref<const std::string&>().empty())
      offered.insert(id->get<std::string>());
  }
  return offered;
}

}  // namespace velmorrow::internal::acpclient
