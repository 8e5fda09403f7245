// Each real agent tool run by the real worker executable through the fake model
// provider: one full turn from the backend's start command to its terminal commit, and
// one turn whose key the provider refuses (401), with the result each driver reports
// for it. ctest runs each tool's rows as a test of its own, which is skipped when the
// tool cannot be installed or run here.
#include <string>
#include <string_view>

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
  // The driver gives the tool mcp-serve (the ACP drivers give none) and the tool lists
  // its MCP servers' tools before its first model request, which so offers mcp-serve's.
  bool firstRequestOffersMCPServe;
  // Where the real tool breaks the driver's contract so that no session opens: the
  // message of the start's failure report, and no model request is made. Empty where
  // sessions open.
  const char* openFailure;
  // The refused turn's error; "{provider}" in the message stands for the provider's
  // base URL.
  const char* refusedErrorType;
  const char* refusedErrorMessage;
};

const TurnCase kTurnCases[] = {
    // claude answers a refused key with a result line whose "is_error" is true under
    // the subtype "success": a failed turn, told by the result's own text and status.
    {"claude", true, "", "claude_transport",
     "claude stream: turn failed: Failed to authenticate. API Error: 401 invalid api key (status "
     "401)"},
    // codex starts its MCP servers beside the first turn: when mcp-serve answers
    // slowly (as this sanitizer build does under load) the first model request goes
    // out without its tools.
    {"codex", false, "", "codex_turn_failed", "Codex turn failed."},
    // copilot gets the model on its command line, as its sessions offer no "model"
    // option. It tells of a refused key only in its reply, which its driver reads.
    {"copilot", false, "", "copilot_transport",
     "acp: provider request failed: Authentication failed with provider at {provider} (HTTP "
     "401)."},
    // opencode logs the provider's refusal, which its driver's classifier turns into the
    // prompt's failure.
    {"opencode", false, "", "opencode_transport",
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

  // For a row whose sessions cannot open: checks that the start failed as the row says
  // before any model request, and returns true.
  bool openFailedAsExpected(const TurnEnd& end) {
    if (*GetParam().openFailure == '\0') return false;
    EXPECT_EQ(end.Report.value("error_type", ""), "agent_start_failed") << end.Report.dump();
    EXPECT_EQ(end.Report.value("error_message", ""), GetParam().openFailure);
    EXPECT_TRUE(turn.Provider().ModelRequests().empty());
    return true;
  }

  const InteropAgent& agent = FindInteropAgent(GetParam().tool);
  AgentTurn turn{GetParam().tool};
};

TEST_P(AgentTurnTest, OneTurnIsCommittedWithTheProvidersText) {
  base::Result<TurnEnd> end = turn.Run(kTurnLimit);
  ASSERT_TRUE(end.has_value()) << end.error().message();
  if (openFailedAsExpected(*end)) return;
  const nlohmann::json& report = end->Report;
  EXPECT_EQ(report.value("outcome", ""), "succeeded") << report.dump();
  EXPECT_EQ(report.value("status", ""), "idle");
  EXPECT_EQ(report.value("final_response", ""), kProviderReply);
  EXPECT_NE(report.value("claude_session_id", ""), "");
  EXPECT_EQ(end->Events,
            (std::vector<std::string>{std::string("user_message: ") + kPrompt,
                                      std::string("assistant_message: ") + kProviderReply}));
  ExpectProviderUsed(turn.Provider(), agent.API);
  if (GetParam().firstRequestOffersMCPServe) {
    EXPECT_TRUE(OfferedMCPServeTools(turn.Provider())) << "no model request offered its tools";
  }
}

TEST_P(AgentTurnTest, ARefusedKeyFailsTheTurn) {
  turn.Provider().FailWith(401);
  base::Result<TurnEnd> end = turn.Run(kTurnLimit);
  ASSERT_TRUE(end.has_value()) << end.error().message();
  if (openFailedAsExpected(*end)) return;
  const nlohmann::json& report = end->Report;
  std::string wantMessage = GetParam().refusedErrorMessage;
  if (std::size_t at = wantMessage.find("{provider}"); at != std::string::npos)
    wantMessage.replace(at, std::string_view("{provider}").size(), turn.Provider().BaseURL());
  EXPECT_EQ(report.value("status", ""), "error") << report.dump();
  EXPECT_EQ(report.value("error_type", ""), GetParam().refusedErrorType);
  EXPECT_EQ(report.value("error_message", ""), wantMessage);
  EXPECT_NE(report.value("claude_session_id", ""), "");
  ExpectProviderUsed(turn.Provider(), agent.API);
}

INSTANTIATE_TEST_SUITE_P(Agents, AgentTurnTest, testing::ValuesIn(kTurnCases),
                         [](const auto& row) { return std::string(row.param.tool); });

}  // namespace
}  // namespace interop
