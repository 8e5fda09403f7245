// Each real agent tool driven by its worker driver through the fake model provider: one
// full turn, and one turn whose key the provider refuses (401), with the final Result
// each driver must report for it. ctest runs each tool's rows as a test of its own, which
// is skipped when the tool cannot be installed or run here.
#include <gtest/gtest.h>

#include "interop/agent_turn.h"
#include "interop/agents.h"
#include "interop/peers.h"

namespace interop {
namespace {

using namespace std::chrono_literals;

constexpr auto kTurnLimit = 180s;

struct TurnCase {
  const char* tool;
  bool outputEvented;  // The driver sends the reply as an assistant-message event too.
  // The driver gives the tool mcp-serve (the ACP drivers give none) and the tool lists
  // its MCP servers' tools before its first model request, which so offers mcp-serve's.
  bool firstRequestOffersMCPServe;
  // Where the real tool breaks the driver's contract so that no session opens: Open's
  // failure, and no model request is made. Empty where sessions open.
  const char* openFailure;
  // The final Result of the refused turn.
  const char* refusedStatus;
  const char* refusedErrorType;
  const char* refusedErrorMessage;
};

const TurnCase kTurnCases[] = {
    // claude answers a refused key with a result line whose "is_error" is true under
    // the subtype "success": a failed turn for the stream client.
    {"claude", false, true, "", "error", "claude_transport", "claude stream: turn failed: success"},
    // codex starts its MCP servers beside the first turn: when mcp-serve answers
    // slowly (as this sanitizer build does under load) the first model request goes
    // out without its tools.
    {"codex", true, false, "", "error", "codex_turn_failed", "Codex turn failed."},
    // copilot with a provider of its own offers no "model" configuration option, so it
    // cannot confirm the turn's model as its driver requires.
    {"copilot", false, false,
     "acp: protocol violation: session configuration model=\"fake-model\" was not confirmed", "",
     "", ""},
    // opencode logs the provider's refusal, which its driver's classifier turns into the
    // prompt's failure.
    {"opencode", false, false, "", "error", "opencode_transport",
     "acp: provider request failed: AI_APICallError: Provider authentication failed"},
};

class AgentTurnTest : public testing::TestWithParam<TurnCase> {
 protected:
  void SetUp() override {
    Peer peer = FindPeer(GetParam().tool);
    if (!peer.Missing.empty()) GTEST_SKIP() << GetParam().tool << ": " << peer.Missing;
    std::printf("%s %s\n", GetParam().tool, peer.Version.c_str());
    agent.Configure(turn, peer);
  }

  // For a row whose sessions cannot open: checks that Open failed as the row says
  // before any model request, and returns true.
  bool openFailedAsExpected(const base::Result<std::vector<workercore::Result>>& results) {
    if (*GetParam().openFailure == '\0') return false;
    EXPECT_FALSE(results.has_value());
    if (!results) {
      EXPECT_EQ(results.error().message(), std::string("open: ") + GetParam().openFailure);
    }
    EXPECT_TRUE(turn.Provider().ModelRequests().empty());
    return true;
  }

  const InteropAgent& agent = FindInteropAgent(GetParam().tool);
  AgentTurn turn{GetParam().tool};
};

TEST_P(AgentTurnTest, OneTurnEndsIdleWithTheProvidersText) {
  base::Result<std::vector<workercore::Result>> results = turn.Run(kTurnLimit);
  if (openFailedAsExpected(results)) return;
  ASSERT_TRUE(results.has_value()) << results.error().message();
  const workercore::Result& result = FinalResult(*results);
  EXPECT_EQ(result.Status, "idle") << result.ErrorMessage;
  EXPECT_EQ(result.Output, kProviderReply);
  EXPECT_EQ(result.OutputEvented, GetParam().outputEvented);
  EXPECT_FALSE(result.NativeSessionID.empty());
  EXPECT_EQ(result.ContextRevision.rfind(result.NativeSessionID + ":", 0), 0u)
      << result.ContextRevision;
  std::vector<std::string> eventTexts;
  for (const workercore::Result& intermediate : *results) {
    if (intermediate.Event) eventTexts.push_back(intermediate.Event->Text);
  }
  EXPECT_EQ(eventTexts, GetParam().outputEvented ? std::vector<std::string>{kProviderReply}
                                                 : std::vector<std::string>{});
  ExpectProviderUsed(turn.Provider(), agent.API);
  if (GetParam().firstRequestOffersMCPServe) {
    EXPECT_TRUE(OfferedMCPServeTools(turn.Provider())) << "no model request offered its tools";
  }
}

TEST_P(AgentTurnTest, ARefusedKeyFailsTheTurn) {
  turn.Provider().FailWith(401);
  base::Result<std::vector<workercore::Result>> results = turn.Run(kTurnLimit);
  if (openFailedAsExpected(results)) return;
  ASSERT_TRUE(results.has_value()) << results.error().message();
  const workercore::Result& result = FinalResult(*results);
  EXPECT_EQ(result.Status, GetParam().refusedStatus);
  EXPECT_EQ(result.ErrorType, GetParam().refusedErrorType);
  EXPECT_EQ(result.ErrorMessage, GetParam().refusedErrorMessage);
  EXPECT_FALSE(result.NativeSessionID.empty());
}

INSTANTIATE_TEST_SUITE_P(Agents, AgentTurnTest, testing::ValuesIn(kTurnCases),
                         [](const auto& row) { return std::string(row.param.tool); });

}  // namespace
}  // namespace interop
