// The metadata reports of agent login profiles, made by the product's Python
// runtime from a request on its standard input.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/concurrency/context.h"
#include "base/result.h"
#include "workercore/agent_profile.h"

namespace nativeagent {

// Runs `python -I -m quorbel.worker_metadata_probe` (120 s, 2 MiB of output) with
// the request {"kind": "agent_profiles", "root", "profiles", "selected_profile_ids"}
// and returns its "reports" as they came. Failures have fixed texts; only the
// deadline or cancellation wraps its cause ("agent profile metadata probe stopped:
// ..."). No partial reports.
base::Result<std::vector<nlohmann::json>> ProbeAgentProfileReports(
    const base::Context& ctx, const std::string& root,
    const std::vector<workercore::AgentProfile>& profiles,
    const std::vector<std::string>& selectedProfileIDs);

}  // namespace nativeagent
