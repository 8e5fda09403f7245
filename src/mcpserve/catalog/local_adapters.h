// The catalogue calls served on this machine instead of by the backend, because they need
// local files or local state: project settings, the file viewer, task files and storage.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/concurrency/context.h"

namespace mcpserve {

class BackendHandler;

// The adapter's result object when (apiID, endpointID) is served here; nullopt when it is
// not, and call_api sends the endpoint's own backend request. Failures are reported inside
// the result, never as an operation failure.
std::optional<nlohmann::json> callLocalCatalogAdapter(BackendHandler& handler,
                                                      const base::Context& ctx,
                                                      std::string_view apiID,
                                                      std::string_view endpointID,
                                                      const nlohmann::json& inputs);

// Whether (apiID, endpointID) is served here, by callLocalCatalogAdapter.
bool isServedLocally(std::string_view apiID, std::string_view endpointID);

}  // namespace mcpserve
