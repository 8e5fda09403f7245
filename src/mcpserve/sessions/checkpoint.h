// What a checkpoint carries beside its summaries: a fresh id that makes its retries one
// checkpoint, and for completed work the state of the checkout it was done in.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace mcpserve {

// 32 lower-case hexadecimal digits from the system's secure random source; the current
// Unix time in nanoseconds, zero-padded, when that source fails.
std::string newCheckpointID();

// {"checkout_clean", "checkout_conflict_free", "follow_ups_resolved"} for the work
// directory, from `git status --porcelain` and `git diff --name-only --diff-filter=U`
// run under a 5 s deadline of their own (killed at it). A command that cannot start,
// fails or is killed counts as not satisfied. Blocks up to 5 s.
nlohmann::json executorPreflight(const std::string& workDir);

}  // namespace mcpserve
