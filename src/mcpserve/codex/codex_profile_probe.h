// Asking the Codex command-line tool whether a login folder holds a signed-in login:
// `codex login status` run with CODEX_HOME set to the folder.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/concurrency/context.h"

namespace mcpserve {

struct codexProfileProbe {
  std::string Status;  // "authenticated", "unauthenticated" or "error".
  std::string Reason;
  bool operator==(const codexProfileProbe&) const = default;
};

// This process's environment without ANTHROPIC_API_KEY, CLAUDE_CODE_OAUTH_TOKEN,
// OPENAI_API_KEY and CODEX_HOME (entries without "=" kept), then "CODEX_HOME=<folder>":
// the probe sees the folder's login and no key that would stand in for it.
std::vector<std::string> profileScopedEnvironment(std::string_view folder);

// Runs `codex login status` for the folder under a deadline of 8 s within ctx, reading
// standard output and error together, compared in lower case: success without "not
// logged", "not signed" or "unauthenticated" is authenticated; any of those or "login
// required" is unauthenticated; otherwise an error (no codex, the deadline, or an answer
// that says neither). Never fails; blocks on the child, which is killed at the deadline.
codexProfileProbe probeCodexProfile(const base::Context& ctx, std::string_view folder);

}  // namespace mcpserve
