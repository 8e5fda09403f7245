// The inputs call_api fills in for the calling session before an endpoint is called, so
// that an agent need not know its own session or agent id.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/concurrency/context.h"

namespace mcpserve {

class BackendHandler;

// Completes `inputs` in place by the catalogue's fixed rules for (API, endpoint, method)
// and for the endpoint's own "path" (`endpoint` is the API object for an API without
// endpoints). Looks the calling session up (handler.sessionID) only when a rule needs it,
// which may send the native-session resolution request once. Never fails.
void applyCatalogDefaults(BackendHandler& handler, const base::Context& ctx, std::string_view apiID,
                          std::string_view endpointID, std::string_view method,
                          const nlohmann::json& endpoint, nlohmann::json& inputs);

// Whether a rule of applyCatalogDefaults may read or set the input `name`: such an input is
// always built, never passed on as text.
bool isDefaultedInput(std::string_view name);

// runtimeAgentID, or "<host name>:<process id>" when that is empty (the host name ""
// when it cannot be read).
std::string agentID();

}  // namespace mcpserve
