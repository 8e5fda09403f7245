// The API catalogue tools: search_apis lists entries, call_api calls one endpoint,
// get_api_job asks after a job an endpoint started. call_api and get_api_job answer every
// refusal and failed request as {"error": <text>}, without an "ok" key.
#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text/strings.h"
#include "base/text/url_escape.h"
#include "mcpserve/backend/backend.h"
#include "mcpserve/backend/encoded_reply.h"
#include "mcpserve/backend/tool_arguments.h"
#include "mcpserve/catalog/catalog_defaults.h"
#include "mcpserve/catalog/catalog_endpoint.h"
#include "mcpserve/catalog/catalog_inputs.h"
#include "mcpserve/catalog/catalog_replies.h"
#include "mcpserve/catalog/catalog_request.h"
#include "mcpserve/catalog/catalog_values.h"
#include "mcpserve/catalog/local_adapters.h"
#include "mcpserve/catalog/tool_handlers.h"
#include "mcpserve/protocol/large_calls.h"
#include "mcpserve/tunnel/temporary_url.h"

namespace mcpserve {
namespace {

using nlohmann::json;

constexpr std::array<const char*, 9> kSearchRowKeys = {
    "id", "slug", "name", "summary", "category", "plane", "official", "inputs", "endpoints"};

ToolResult errorResult(std::string_view text) { return ToolResult::Value(json{{"error", text}}); }

ToolResult endpointRefusal(const EndpointChoice& choice, const json& api) {
  return ToolResult::Value(json{{"error", choice.refusal}, {"endpoint_ids", endpointIDs(api)}});
}

// GET /apis/<api id>: the API object, {} for a reply that is not one.
base::Result<json> fetchAPI(BackendHandler& handler, const base::Context& ctx,
                            std::string_view apiID) {
  json api = TRY(handler.get(ctx, "/apis/" + TRY(base::EscapePathSegment(apiID))));
  return api.is_object() ? api : json::object();
}

bool isTemporaryURLCreate(std::string_view apiID, std::string_view endpointID) {
  return apiID == "temporary-url" && endpointID == "create";
}

// Whether the endpoint's own rows make a step read the input `name`: the check of a required
// input, or the reading of a file input.
bool rowReadsInput(const json& endpoint, std::string_view name) {
  for (const json* row : inputRows(endpoint)) {
    if (textMember(*row, "name") != name) continue;
    if (boolValue(*row, "required", false) || textMember(*row, "type") == "file") return true;
  }
  return false;
}

// The call's inputs for the endpoint. When they go to the backend as a JSON body, the
// members no step reads by name (as a path marker, a required or file input, or
// one the defaults complete) stay text until the body is written.
base::Result<CatalogInputs> endpointInputs(std::string_view argumentsText, std::string_view apiID,
                                           std::string_view endpointID, std::string_view method,
                                           const json& endpoint, const std::string& path) {
  bool sentAsBody = method != "GET" && method != "HEAD" && !isServedLocally(apiID, endpointID) &&
                    !isTemporaryURLCreate(apiID, endpointID);
  std::vector<std::string> markers = pathMarkers(path);
  return readCatalogInputs(argumentsText, [&](std::string_view name) {
    return sentAsBody && !isDefaultedInput(name) &&
           std::find(markers.begin(), markers.end(), name) == markers.end() &&
           !rowReadsInput(endpoint, name);
  });
}

// The first input the endpoint requires that is not given; nullopt when there is none.
std::optional<std::string> missingRequiredInput(const json& endpoint, const json& inputs) {
  for (const json* row : inputRows(endpoint)) {
    std::string name = textMember(*row, "name");
    if (boolValue(*row, "required", false) && !isGiven(inputs, name)) return name;
  }
  return std::nullopt;
}

// The reply to `method` `requested` as the agent gets it, postprocessed for `path` (see
// postprocessCatalog). One that postprocessing leaves as it is is handed on as text, never
// parsed whole: parsed, a reply of many small values takes twenty or more times its size.
base::Result<ToolResult> replyResult(BackendHandler& handler, const base::Context& ctx,
                                     std::string_view method, std::string_view requested,
                                     std::string_view path, std::string text,
                                     std::string_view endpointID) {
  if (postprocessLeavesUnchanged(text)) {
    if (std::optional<std::string> encoded = EncodedReplyText(text))
      return ToolResult::RawJSON(std::move(*encoded));
  }
  json reply = TRY(decodeJSONReply(method, requested, text));
  text = std::string();
  return ToolResult::Value(
      TRY(postprocessCatalog(handler, ctx, std::move(reply), path, endpointID)));
}

// Takes a place among the large calls (large_calls.h) before working on the call's arguments
// text when it is large. The place goes back before the call next waits on the backend.
base::Error admitWorkOn(const base::Context& ctx, std::string_view argumentsText) {
  if (argumentsText.size() < kLargeInputBytes) return nullptr;
  return AdmitLargeCall(ctx);
}

// The request's body, for a method that sends one: the inputs as JSON. The body is all the
// request needs of the inputs kept as text, so they, and the call's arguments text they lie
// in, are let go here: the call waits on the backend holding the body alone.
base::Result<std::string> takeBody(const base::Context& ctx, std::string_view method,
                                   CatalogInputs& inputs, std::string& argumentsText) {
  std::string body;
  if (method != "GET" && method != "HEAD") {
    TRY(admitWorkOn(ctx, argumentsText));
    body = TRY(encodeCatalogInputs(inputs));
  }
  inputs.kept = {};
  std::string().swap(argumentsText);
  return body;
}

// call_api from its checked endpoint on: the request and what becomes of its reply.
base::Result<ToolResult> callEndpoint(BackendHandler& handler, const base::Context& ctx,
                                      const std::string& apiID, const std::string& endpointID,
                                      const json& endpoint, std::string path,
                                      std::string& argumentsText) {
  std::string method = textMember(endpoint, "method");
  method = method.empty() ? "POST" : base::UpperASCII(method);
  TRY(admitWorkOn(ctx, argumentsText));
  CatalogInputs inputs =
      TRY(endpointInputs(argumentsText, apiID, endpointID, method, endpoint, path));
  applyCatalogDefaults(handler, ctx, apiID, endpointID, method, endpoint, inputs.built);
  if (auto missing = missingRequiredInput(endpoint, inputs.built))
    return base::Fail(base::New(*missing + " is required"));
  if (auto served = callLocalCatalogAdapter(handler, ctx, apiID, endpointID, inputs.built))
    return ToolResult::Value(std::move(*served));
  path = TRY(fillPathMarkers(std::move(path), inputs.built));
  TRY(attachFileInputs(endpoint, handler.workDir(), inputs.built));
  std::string body = TRY(takeBody(ctx, method, inputs, argumentsText));
  std::string text =
      TRY(sendCatalogRequest(handler, ctx, method, path, inputs.built, std::move(body)));
  if (isTemporaryURLCreate(apiID, endpointID))
    return handleTemporaryURL(handler, ctx, inputs.built, TRY(decodeJSONReply(method, path, text)));
  return replyResult(handler, ctx, method, path, path, std::move(text), endpointID);
}

}  // namespace

base::Result<ToolResult> searchAPIs(BackendHandler& handler, const base::Context& ctx,
                                    const ToolInvocation& call) {
  base::QueryValues query;
  if (std::string q = stringValue(call.arguments, "query"); !q.empty()) query["q"] = {q};
  if (std::string tag = stringValue(call.arguments, "tag"); !tag.empty()) query["tag"] = {tag};
  json reply = TRY(handler.get(ctx, "/apis", query));
  json rows = json::array();
  if (!reply.is_array()) return ToolResult::Value(std::move(rows));
  for (const json& entry : reply) {
    if (!entry.is_object()) continue;
    json row = json::object();
    for (const char* key : kSearchRowKeys) row[key] = memberOrNull(entry, key);
    rows.push_back(std::move(row));
  }
  return ToolResult::Value(std::move(rows));
}

base::Result<ToolResult> callAPI(BackendHandler& handler, const base::Context& ctx,
                                 const ToolInvocation& call) {
  std::string apiID = stringValue(call.arguments, "api_id");
  if (apiID.empty()) return errorResult("api_id is required");
  auto api = fetchAPI(handler, ctx, apiID);
  if (!api) return errorResult(api.error().message());
  EndpointChoice choice =
      chooseEndpoint(*api, stringValue(call.arguments, "endpoint_id"), LoneEndpoint::MustBeNamed);
  if (choice.endpoint == nullptr) return endpointRefusal(choice, *api);
  std::string path = textMember(*choice.endpoint, "path");
  if (path.empty()) path = textMember(*api, "path");
  if (path.empty()) return errorResult("API " + apiID + " has no endpoint path");
  auto result = callEndpoint(handler, ctx, apiID, choice.endpointID, *choice.endpoint,
                             std::move(path), call.text);
  if (!result) return errorResult(result.error().message());
  return std::move(*result);
}

base::Result<ToolResult> getAPIJob(BackendHandler& handler, const base::Context& ctx,
                                   const ToolInvocation& call) {
  std::string apiID = stringValue(call.arguments, "api_id");
  auto api = fetchAPI(handler, ctx, apiID);
  if (!api) return errorResult(api.error().message());
  EndpointChoice choice = chooseEndpoint(*api, stringValue(call.arguments, "endpoint_id"),
                                         LoneEndpoint::ChosenWhenUnnamed);
  if (choice.endpoint == nullptr) return endpointRefusal(choice, *api);
  std::string path = textMember(*choice.endpoint, "path");
  if (path.empty()) return errorResult("API " + apiID + " has no async job path");
  // Escaped as one segment: a job id with "/", "?", "#" or dot segments would otherwise
  // send the account's token to another route.
  auto jobID = base::EscapePathSegment(stringValue(call.arguments, "job_id"));
  if (!jobID) return errorResult(jobID.error().message());
  std::string jobPath = path;
  while (jobPath.ends_with('/')) jobPath.pop_back();
  std::string replyPath = jobPath + "/" + *jobID;
  auto reply = handler.requestText(ctx, "GET", replyPath, {}, nullptr);
  if (!reply) return errorResult(reply.error().message());
  auto result =
      replyResult(handler, ctx, "GET", replyPath, path, std::move(*reply), choice.endpointID);
  if (!result) return errorResult(result.error().message());
  return std::move(*result);
}

}  // namespace mcpserve
