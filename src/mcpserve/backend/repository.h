// The repository names agents give, and the one a checkout names as its remote, reduced to
// the "owner/repo" form the backend keys on.
#pragma once

#include <string>
#include <string_view>

#include "base/concurrency/context.h"
#include "base/result.h"

namespace mcpserve {

// The public code-hosting site whose web and SSH addresses are accepted.
inline constexpr std::string_view kCodeHost = "github.com";

// A final ".git" (exact, before trimming) removed, then trimmed and lower-cased, the
// site's "https://", "http://" and "git@...:" prefixes removed, and "/" stripped from both
// ends. Not checked: callers split the result themselves.
std::string normalizeRepository(std::string_view repository);

// The folder's `git` remote "origin", normalised; "" when git is missing or fails, or
// there is no such remote (a workspace without a repository). Runs under ctx and a
// kGitDeadline of its own; fails only when one of them ended the lookup, since the
// repository is then unknown rather than absent.
base::Result<std::string> detectRepository(const base::Context& ctx, std::string_view folder);

}  // namespace mcpserve
