// Names of the worker's state files in the Manager state directory: each file's name
// carries a digest of the worker's state key and the file's scope, so workers and
// runtimes sharing the folder never share a file.
#pragma once

#include <string>
#include <string_view>

namespace cmd {

// QUORBEL_MANAGER_STATE_DIR trimmed, joined with "<kind>-<24 hex digits>.json": the
// digits are the first 12 bytes of the SHA-256 of `a` trimmed, a zero byte and `b`
// trimmed. Empty when there is no state directory (the file is not kept at all).
std::string workerStatePath(std::string_view a, std::string_view b, std::string_view kind);

// The polling credential's path: scope = runtime id, a zero byte, handoff id trimmed.
std::string pollingCredentialPath(std::string_view stateKey, std::string_view runtimeID,
                                  std::string_view handoffID);

}  // namespace cmd
