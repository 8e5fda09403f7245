#include "nativeagent/environment.h"

#include <sodium.h>

#include <algorithm>
#include <array>

#include "base/system/environment.h"
#include "base/text/strings.h"
#include "workercore/turn.h"

namespace nativeagent {
namespace {

constexpr std::array<std::string_view, 14> kWorkerOnlyVariables = {
    "QUORBEL_TOKEN",
    "QUORBEL_WORKER_POLL_CREDENTIAL",
    "QUORBEL_REGISTERED_WORKER_ID",
    "QUORBEL_MANAGER_CHILD_PROOF",
    "QUORBEL_MANAGER_LAUNCH_PROOF",
    "QUORBEL_MANAGER_CONTROL_NONCE",
    "QUORBEL_RUNTIME_MANAGER_CAPABILITY",
    "QUORBEL_SESSION_ID",
    "QUORBEL_RUNTIME_SESSION_ID",
    "QUORBEL_SESSION_CAPABILITY",
    "QUORBEL_RUNTIME_SESSION_CAPABILITY",
    "QUORBEL_AGENT_ID",
    "QUORBEL_RUNTIME_AGENT_ID",
    "QUORBEL_RUNTIME_WORK_RUN_ID",
};

// The variable naming the tool's configuration home, for the tools that have one.
// The tool is matched as the factory matches it (trimmed too), so a turn that opens
// claude always gets its profile's home rather than the default login.
std::string_view toolHomeVariable(std::string_view tool) {
  std::string lower = base::LowerASCII(base::TrimSpace(tool));
  if (lower == "codex") return "CODEX_HOME";
  if (lower == "claude") return "CLAUDE_CONFIG_DIR";
  if (lower == "grok") return "GROK_HOME";
  return "";
}

void appendSessionIdentity(std::vector<std::string>& env, const workercore::Turn& turn) {
  if (turn.SessionID.empty()) return;
  env.push_back("QUORBEL_SESSION_ID=" + turn.SessionID);
  env.push_back("QUORBEL_RUNTIME_SESSION_ID=" + turn.SessionID);
  std::string capability = turn.SessionCapability.Reveal();
  if (!capability.empty()) {
    env.push_back("QUORBEL_SESSION_CAPABILITY=" + capability);
    env.push_back("QUORBEL_RUNTIME_SESSION_CAPABILITY=" + capability);
  }
  sodium_memzero(capability.data(), capability.size());
}

}  // namespace

bool isWorkerOnlyVariable(std::string_view name) {
  return std::find(kWorkerOnlyVariables.begin(), kWorkerOnlyVariables.end(), name) !=
         kWorkerOnlyVariables.end();
}

std::vector<std::string> withoutWorkerOnlyVariables(const std::vector<std::string>& entries) {
  std::vector<std::string> kept;
  for (const std::string& entry : entries) {
    std::string_view name = base::TrimSpace(std::string_view(entry).substr(0, entry.find('=')));
    if (!isWorkerOnlyVariable(name)) kept.push_back(entry);
  }
  return kept;
}

std::vector<std::string> filteredWorkerEnvironment() {
  return withoutWorkerOnlyVariables(base::ProcessEnvironment());
}

std::vector<std::string> agentEnvironment(const std::optional<std::vector<std::string>>& base,
                                          const workercore::Turn& turn) {
  // An empty configured list counts as none: the worker-only variables are removed
  // from the process's own environment just the same.
  std::vector<std::string> env =
      base && !base->empty() ? withoutWorkerOnlyVariables(*base) : filteredWorkerEnvironment();
  appendSessionIdentity(env, turn);
  std::string_view home = toolHomeVariable(turn.Tool);
  if (home.empty() || turn.ToolHome.empty()) return env;
  std::string prefix = std::string(home) + "=";
  std::erase_if(env, [&prefix](const std::string& entry) { return entry.starts_with(prefix); });
  env.push_back(prefix + turn.ToolHome);
  return env;
}

}  // namespace nativeagent
