// Reading a catalogue API object: which of its endpoints a call means, the endpoint's
// input specifications and the markers in its path.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace mcpserve {

// Whether an API with exactly one endpoint may be called without naming it.
enum class LoneEndpoint { MustBeNamed, ChosenWhenUnnamed };

struct EndpointChoice {
  // Into the API object, which is itself the endpoint when it lists none; null when none
  // could be chosen.
  const nlohmann::json* endpoint = nullptr;
  std::string endpointID;  // As given, or the lone endpoint's "id" when it was chosen unnamed.
  // "endpoint_id is required" or "unknown endpoint_id: <id>" when none could be chosen.
  std::string refusal;
};

// The endpoint of `api` that `endpointID` names: the first object of "endpoints" whose
// "id" is that text; the API itself when "endpoints" is absent, not a list or empty.
EndpointChoice chooseEndpoint(const nlohmann::json& api, std::string endpointID, LoneEndpoint lone);

// Every element's "id" of the API's "endpoints", in order (null for an element that is no
// object or has no id); [] when there are none.
nlohmann::json endpointIDs(const nlohmann::json& api);

// The object elements of the endpoint's "inputs" list.
std::vector<const nlohmann::json*> inputRows(const nlohmann::json& endpoint);

// The marker names in a path, in order of appearance: the text between each "{" and the
// next "}", empty names skipped; scanning stops at a "{" without a later "}".
std::vector<std::string> pathMarkers(std::string_view path);

}  // namespace mcpserve
