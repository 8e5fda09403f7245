// Who is calling: the service session, agent and work run that the worker handed to the
// agent process in its environment, read afresh on every use.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace mcpserve {

struct TrustedIdentity {
  std::string SessionID;
  std::string AgentID;
  std::string WorkRunID;
  bool operator==(const TrustedIdentity&) const = default;
};

// Gives the trusted identity, or nullopt when there is none. Called from any thread.
using IdentitySource = std::function<std::optional<TrustedIdentity>()>;

// QUORBEL_RUNTIME_SESSION_ID, QUORBEL_RUNTIME_AGENT_ID and QUORBEL_RUNTIME_WORK_RUN_ID,
// trimmed; nullopt when the session id is empty.
std::optional<TrustedIdentity> CurrentTrustedIdentity();

// QUORBEL_RUNTIME_AGENT_ID, else QUORBEL_AGENT_ID (both trimmed), else "".
std::string runtimeAgentID();

// The agent's own session id: the first of CODEX_THREAD_ID, CLAUDE_SESSION_ID and
// CURSOR_CONVERSATION_ID that is not blank, trimmed; "" when none is.
std::string nativeSessionID();

// The environment variable without surrounding white space; "" when unset.
std::string trimmedEnvironment(const char* name);

}  // namespace mcpserve
