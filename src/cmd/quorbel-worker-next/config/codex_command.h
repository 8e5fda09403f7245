// The command line that starts Codex, as the Manager configures it.
#pragma once

#include <string>
#include <vector>

namespace cmd {

// QUORBEL_CODEX_COMMAND_JSON (trimmed) when it decodes as a non-empty JSON list of
// texts; else QUORBEL_CODEX_EXECUTABLE (trimmed) followed by "app-server", "--enable",
// "code_mode_host"; else empty, and the Codex driver chooses its own.
std::vector<std::string> codexCommand();

}  // namespace cmd
