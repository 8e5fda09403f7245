// The agent environment: the worker's secrets and identities removed, the turn's
// session identity and tool home added.
#include "nativeagent/environment.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "fw/secret/value.h"
#include "workercore/turn.h"

namespace nativeagent {
namespace {

// Returns the entries agentEnvironment appended after the base, which relies on the base entries
// coming first and in their original order. For example, a one-entry base and a three-entry result
// give the last two entries.
std::vector<std::string> added(const std::vector<std::string>& env, size_t baseSize) {
  return std::vector<std::string>(env.begin() + static_cast<long>(baseSize), env.end());
}

TEST(EnvironmentTest, WorkerOnlyVariablesNeverReachAnAgent) {
  // Names are matched after trimming, so " QUORBEL_AGENT_ID =a" is dropped, and an entry with no
  // "=" is dropped by its name alone. QUORBEL_API_URL survives, so not every QUORBEL_ variable
  // counts as worker-only.
  EXPECT_EQ(withoutWorkerOnlyVariables({"QUORBEL_TOKEN=t", " QUORBEL_AGENT_ID =a", "PATH=/bin",
                                        "QUORBEL_WORKER_POLL_CREDENTIAL", "QUORBEL_API_URL=u"}),
            (std::vector<std::string>{"PATH=/bin", "QUORBEL_API_URL=u"}));
  // The process's own environment is filtered too, whether or not a base is
  // configured (an empty list counts as none).
  setenv("QUORBEL_MANAGER_CONTROL_NONCE", "nonce", 1);
  // An absent base and an empty base both make agentEnvironment start from the process
  // environment. That is why the result is non-empty and why the nonce set just above must not
  // show up in it.
  for (const auto& base : {std::optional<std::vector<std::string>>(),
                           std::optional<std::vector<std::string>>(std::vector<std::string>{})}) {
    std::vector<std::string> env = agentEnvironment(base, workercore::Turn{});
    EXPECT_EQ(std::count(env.begin(), env.end(), "QUORBEL_MANAGER_CONTROL_NONCE=nonce"), 0);
    EXPECT_FALSE(env.empty());
  }
  // Removes the nonce again so that later tests in the process do not inherit it.
  unsetenv("QUORBEL_MANAGER_CONTROL_NONCE");
}

struct IdentityCase {
  const char* name;
  const char* sessionID;
  const char* capability;
  std::vector<std::string> want;
};

TEST(EnvironmentTest, SessionIdentityUnderBothNames) {
  // The session ID is always written under both names. A capability is added only when there is a
  // session ID, and an empty capability adds nothing.
  const IdentityCase cases[] = {
      {"Both",
       "s-1",
       "cap",
       {"QUORBEL_SESSION_ID=s-1", "QUORBEL_RUNTIME_SESSION_ID=s-1",
        "QUORBEL_SESSION_CAPABILITY=cap", "QUORBEL_RUNTIME_SESSION_CAPABILITY=cap"}},
      {"NoCapability", "s-1", "", {"QUORBEL_SESSION_ID=s-1", "QUORBEL_RUNTIME_SESSION_ID=s-1"}},
      {"CapabilityWithoutSession", "", "cap", {}},
      {"Neither", "", "", {}},
  };
  const std::vector<std::string> base = {"PATH=/bin"};
  for (const IdentityCase& c : cases) {
    SCOPED_TRACE(c.name);
    workercore::Turn turn;
    turn.SessionID = c.sessionID;
    // The capability is wrapped as a secret value even when it is empty, the case the
    // "NoCapability" and "Neither" rows cover.
    turn.SessionCapability = secret::NewValue(c.capability);
    EXPECT_EQ(added(agentEnvironment(base, turn), base.size()), c.want);
  }
}

struct HomeCase {
  const char* name;
  const char* tool;
  const char* toolHome;
  std::vector<std::string> want;
};

TEST(EnvironmentTest, ToolHomeReplacesAnEarlierEntry) {
  const std::vector<std::string> base = {"CLAUDE_CONFIG_DIR=/old", "PATH=/bin", "CODEX_HOME=/c"};
  // The tool name is trimmed and matched without regard to case. The tool's variable is removed
  // from wherever it stood in the base and appended at the end. A tool with no known variable, or
  // an empty ToolHome, leaves the base unchanged.
  const HomeCase cases[] = {
      {"Claude", "claude", "/home/p", {"PATH=/bin", "CODEX_HOME=/c", "CLAUDE_CONFIG_DIR=/home/p"}},
      {"CodexCapitalised", "Codex", "/x", {"CLAUDE_CONFIG_DIR=/old", "PATH=/bin", "CODEX_HOME=/x"}},
      {"Grok",
       "grok",
       "/g",
       {"CLAUDE_CONFIG_DIR=/old", "PATH=/bin", "CODEX_HOME=/c", "GROK_HOME=/g"}},
      {"CopilotHasNone", "copilot", "/p", base},
      {"NoHomeKeepsTheInherited", "claude", "", base},
      {"UntrimmedTool", " Claude ", "/p", {"PATH=/bin", "CODEX_HOME=/c", "CLAUDE_CONFIG_DIR=/p"}},
  };
  for (const HomeCase& c : cases) {
    SCOPED_TRACE(c.name);
    workercore::Turn turn;
    turn.Tool = c.tool;
    turn.ToolHome = c.toolHome;
    EXPECT_EQ(agentEnvironment(base, turn), c.want);
  }
}

}  // namespace
}  // namespace nativeagent
