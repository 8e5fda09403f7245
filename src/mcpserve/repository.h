// The repository names agents give, reduced to the "owner/repo" form the backend keys on.
#pragma once

#include <string>
#include <string_view>

namespace mcpserve {

// The public code-hosting site whose web and SSH addresses are accepted.
inline constexpr std::string_view kCodeHost = "github.com";

// A final ".git" (exact, before trimming) removed, then trimmed and lower-cased, the
// site's "https://", "http://" and "git@...:" prefixes removed, and "/" stripped from both
// ends. Not checked: callers split the result themselves.
std::string normalizeRepository(std::string_view repository);

}  // namespace mcpserve
