// Whether an agent login profile is signed in, as the agent's own command-line tool
// reports it.
#pragma once

#include <string_view>

#include "base/concurrency/context.h"
#include "workercore/profile_probe_result.h"

namespace nativeagent {

// Runs `codex login status` (CODEX_HOME) or `claude auth status` (CLAUDE_CONFIG_DIR)
// with the home variable set to `home`, for 8 s; other tools are answered without
// running anything. Never fails: every failure is a result with Status "error".
workercore::ProfileProbeResult ProbeProfileAuth(const base::Context& ctx, std::string_view tool,
                                                std::string_view home);

}  // namespace nativeagent
