// The environment every agent process gets: the worker's own, less the worker's
// credentials and identities, plus the turn's session identity and tool home.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace workercore {
struct Turn;
}

namespace nativeagent {

// Whether `name` is one of the 14 variables that never reach an agent (the account
// token, the polling credential, the Manager's proofs and nonce, the runtime
// capability and every worker, session, agent and work-run identity).
bool isWorkerOnlyVariable(std::string_view name);

// `entries` without the worker-only variables; a name is the text before the first
// "=" with surrounding white space removed. The rest are copied unchanged, in order.
std::vector<std::string> withoutWorkerOnlyVariables(const std::vector<std::string>& entries);

// This process's environment without the worker-only variables.
std::vector<std::string> filteredWorkerEnvironment();

// The agent environment for a turn: `base` (absent or empty: this process's
// environment), filtered; then the turn's session id and, with it, its capability,
// each under both of their names; then the tool's home variable when the turn
// names a tool home, replacing any earlier entry of it.
std::vector<std::string> agentEnvironment(const std::optional<std::vector<std::string>>& base,
                                          const workercore::Turn& turn);

}  // namespace nativeagent
