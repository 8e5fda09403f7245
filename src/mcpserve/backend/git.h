// Running `git` on a folder of the user's, for the few facts `mcp-serve` reads from a
// checkout, each lookup under a short deadline of its own so a hung `git` (a network
// remote, a locked repository) never holds a request thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/concurrency/context.h"
#include "base/processes/exec.h"
#include "base/result.h"

namespace mcpserve {

// How long one lookup (its one or two `git` runs) may take.
inline constexpr std::chrono::seconds kGitDeadline{5};

// `git -C <dir> <arguments...>` found on PATH, run to its end under ctx (its process group
// killed when ctx ends). Any exit status is a success here. Fails when git cannot start
// or ctx ended first.
base::Result<base::exec::Output> runGit(const base::Context& ctx, std::string_view dir,
                                        const std::vector<std::string>& arguments);

}  // namespace mcpserve
