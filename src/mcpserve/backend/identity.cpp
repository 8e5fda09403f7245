/*
 * Reads the caller's identities from the environment and trims each variable. Nothing is cached,
 * so every call sees the environment as it is now.
 */
#include "mcpserve/backend/identity.h"

#include <cstdlib>

#include "base/text/strings.h"

namespace mcpserve {

std::string trimmedEnvironment(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable and a blank one both come back as "", so callers cannot tell them apart.
  if (value == nullptr) return "";
  return std::string(base::TrimSpace(value));
}

std::optional<TrustedIdentity> CurrentTrustedIdentity() {
  TrustedIdentity identity{trimmedEnvironment("QUORBEL_RUNTIME_SESSION_ID"),
                           trimmedEnvironment("QUORBEL_RUNTIME_AGENT_ID"),
                           trimmedEnvironment("QUORBEL_RUNTIME_WORK_RUN_ID")};
  // A set agent or work-run id on its own still gives nullopt.
  if (identity.SessionID.empty()) return std::nullopt;
  return identity;
}

std::string runtimeAgentID() {
  std::string agent = trimmedEnvironment("QUORBEL_RUNTIME_AGENT_ID");
  if (!agent.empty()) return agent;
  return trimmedEnvironment("QUORBEL_AGENT_ID");
}

std::string nativeSessionID() {
  // The order of the list is the precedence: the first variable that is not blank wins.
  for (const char* name : {"CODEX_THREAD_ID", "CLAUDE_SESSION_ID", "CURSOR_CONVERSATION_ID"}) {
    std::string id = trimmedEnvironment(name);
    if (!id.empty()) return id;
  }
  return "";
}

}  // namespace mcpserve
