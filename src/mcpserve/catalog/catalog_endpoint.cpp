/*
 * Reads a catalogue API object. endpointList is the common gate for the other functions: with no
 * usable "endpoints" list, chooseEndpoint treats the API as its own endpoint and endpointIDs gives
 * []. inputRows and pathMarkers read one chosen endpoint's input specifications and path markers.
 */
#include "mcpserve/catalog/catalog_endpoint.h"

#include <nlohmann/json.hpp>

#include "mcpserve/backend/tool_arguments.h"

namespace mcpserve {
namespace {

const nlohmann::json* endpointList(const nlohmann::json& api) {
  if (!api.is_object()) return nullptr;
  auto found = api.find("endpoints");
  // An empty array is treated like an absent one, so the API stands for its own endpoint.
  if (found == api.end() || !found->is_array() || found->empty()) return nullptr;
  return &*found;
}

bool hasID(const nlohmann::json& endpoint, std::string_view id) {
  auto found = endpoint.find("id");
  // An "id" that is not a string never matches, so a numeric id 5 does not match "5".
  return found != endpoint.end() && found->is_string() &&
         found->get_ref<const std::string&>() == id;
}

}  // namespace

EndpointChoice chooseEndpoint(const nlohmann::json& api, std::string endpointID,
                              LoneEndpoint lone) {
  const nlohmann::json* endpoints = endpointList(api);
  // Without a list, the given endpointID passes through unchecked, even when it is empty.
  if (endpoints == nullptr) return {&api, std::move(endpointID), ""};
  if (endpointID.empty()) {
    const nlohmann::json& first = endpoints->front();
    // The lone endpoint is chosen only when the mode allows it, the list has exactly one element
    // and that element is an object.
    if (lone == LoneEndpoint::ChosenWhenUnnamed && endpoints->size() == 1 && first.is_object())
      return {&first, textMember(first, "id"), ""};
    // An empty id is refused in every other case, including a one-endpoint API under MustBeNamed.
    return {nullptr, "", "endpoint_id is required"};
  }
  for (const nlohmann::json& endpoint : *endpoints) {
    // The first match wins when ids repeat, and non-object elements are skipped.
    if (endpoint.is_object() && hasID(endpoint, endpointID)) return {&endpoint, endpointID, ""};
  }
  return {nullptr, endpointID, "unknown endpoint_id: " + endpointID};
}

nlohmann::json endpointIDs(const nlohmann::json& api) {
  nlohmann::json ids = nlohmann::json::array();
  const nlohmann::json* endpoints = endpointList(api);
  if (endpoints == nullptr) return ids;
  // memberOrNull gives null for an element without an id, so the positions line up with
  // "endpoints".
  for (const nlohmann::json& endpoint : *endpoints) ids.push_back(memberOrNull(endpoint, "id"));
  return ids;
}

std::vector<const nlohmann::json*> inputRows(const nlohmann::json& endpoint) {
  std::vector<const nlohmann::json*> rows;
  if (!endpoint.is_object()) return rows;
  auto inputs = endpoint.find("inputs");
  if (inputs == endpoint.end() || !inputs->is_array()) return rows;
  for (const nlohmann::json& row : *inputs) {
    // Non-object rows are dropped without error.
    if (row.is_object()) rows.push_back(&row);
  }
  return rows;
}

std::vector<std::string> pathMarkers(std::string_view path) {
  std::vector<std::string> names;
  std::size_t at = 0;
  while (true) {
    std::size_t open = path.find('{', at);
    if (open == std::string_view::npos) return names;
    std::size_t close = path.find('}', open + 1);
    if (close == std::string_view::npos) return names;
    // For example, "/a/{x}/{}/{y" gives ["x"]: "{}" is skipped and "{y" has no closing brace.
    // "{a{b}" gives "a{b".
    if (close > open + 1) names.emplace_back(path.substr(open + 1, close - open - 1));
    at = close + 1;
  }
}

}  // namespace mcpserve
