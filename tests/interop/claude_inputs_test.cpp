// The real claude with inputs sent while it works, offline against the fake provider:
// claude answers the running prompt first and takes the inputs queued meanwhile in a
// later turn, several in one. Each input must end with the answer of the turn that
// took it, as the model's own requests show which inputs each turn took, and none may
// be settled before that answer, nor its answer arrive with no command; also when one
// input's text holds another's.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/sprintf.h"
#include "interop/agent_turn.h"
#include "interop/agents.h"
#include "interop/peers.h"
#include "support/fake_backend/json_members.h"

namespace interop {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kLimit = 180s;
constexpr int kInputs = 5;
constexpr const char* kSession = "interop-session";

struct QueuedInputsCase {
  const char* name;
  bool whileTheStartRuns;  // Else the inputs go out once the start's turn has ended.
  // Each input's text holds the texts of the inputs after it.
  bool textsContainEachOther;
};

// The input of command n (2 for the first input): a text the model's requests carry.
std::string inputText(const QueuedInputsCase& c, int n) {
  if (!c.textsContainEachOther) return base::Sprintf("interop-input-%d", n);
  std::string text = "interop-input";
  for (int more = n; more <= kInputs; ++more) text += " and more";
  return text;
}

// The texts of the trailing user messages of a Messages request: what the turn took.
// claude sends the inputs a turn took together as a text block each, a line feed added
// to each but the last; the line feeds are dropped here.
std::vector<std::string> takenTexts(const std::string& body) {
  json request = json::parse(body, nullptr, false);
  std::vector<std::string> texts;
  if (!request.is_object() || !request["messages"].is_array()) return texts;
  const json& messages = request["messages"];
  for (auto message = messages.rbegin(); message != messages.rend(); ++message) {
    if (!message->is_object() || message->value("role", "") != "user") break;
    const json& content = (*message)["content"];
    if (content.is_string()) texts.push_back(content.get<std::string>());
    if (!content.is_array()) continue;
    for (const json& block : content)
      if (block.is_object() && block.value("type", "") == "text") {
        std::string text = block.value("text", "");
        if (text.ends_with('\n')) text.pop_back();
        texts.push_back(text);
      }
  }
  return texts;
}

// The answer to a request: the commands whose prompts its turn took, by number, so
// that an answer tells which inputs its turn took. A request that carries none of the
// inputs is the start's turn (claude sends the start's prompt in a shape of its own).
std::string answerTo(const QueuedInputsCase& c, const std::string& body) {
  std::string answer;
  for (const std::string& text : takenTexts(body))
    for (int n = 2; n <= kInputs + 1; ++n)
      if (text == inputText(c, n)) answer += " c" + std::to_string(n);
  return "answer to:" + (answer.empty() ? std::string(" c1") : answer);
}

class ClaudeInputsTest : public testing::TestWithParam<QueuedInputsCase> {
 protected:
  void SetUp() override {
    Peer peer = FindPeer("claude");
    if (!peer.Missing.empty()) GTEST_SKIP() << "claude: " << peer.Missing;
    std::printf("claude %s\n", peer.Version.c_str());
    FindInteropAgent("claude").Configure(turn, peer);
    turn.Provider().ReplyWith(
        [&c = GetParam()](const std::string& body) { return answerTo(c, body); });
  }

  AgentTurn turn{"claude"};
};

std::string commandID(int n) { return base::Sprintf("%s-c%d", kSession, n); }
std::string executionID(int n) { return base::Sprintf("%s-e%d", kSession, n); }

// Whether the request settles execution n: its terminal commit or its outcome.
bool settles(const fakebackend::RecordedRequest& request, int n) {
  const std::string prefix = "/worker/session-executions/" + executionID(n) + "/";
  return request.Path == prefix + "terminal-commit" || request.Path == prefix + "succeeded" ||
         request.Path == prefix + "failed";
}

TEST_P(ClaudeInputsTest, EachInputEndsWithTheAnswerOfTheTurnThatTookIt) {
  const QueuedInputsCase& c = GetParam();
  if (c.whileTheStartRuns) turn.Provider().Hold();
  base::Error err = turn.RunSession([&](const workerrun::WorkerHarness& harness,
                                        workerrun::SessionCommands& session) -> base::Error {
    if (!c.whileTheStartRuns && !harness.WaitForTurnEnd(commandID(1), kLimit))
      return base::New("the start's turn did not end");
    for (int n = 2; n <= kInputs + 1; ++n) harness.Offer(session.Input(inputText(c, n)));
    if (c.whileTheStartRuns) {
      // Every input reached claude while the start's model request is held.
      for (int n = 2; n <= kInputs + 1; ++n)
        if (!harness.WaitFor("POST",
                             "/worker/session-executions/" + executionID(n) + "/native-started", 1))
          return base::Errorf("input %d was not delivered", n);
      turn.Provider().Release();
    }
    for (int n = 1; n <= kInputs + 1; ++n)
      if (!harness.Backend().Log().WaitForFirst(
              [n](const fakebackend::RecordedRequest& request) { return settles(request, n); },
              kLimit))
        return base::Errorf("execution %d was not settled", n);
    return nullptr;
  });
  std::string asked;  // What each model request's turn took, as the provider answered it.
  for (const testsupport::ProviderRequest& request : turn.Provider().ModelRequests())
    asked += "\n  " + answerTo(c, request.Body);
  ASSERT_FALSE(err) << err.message() << "\nthe model was asked:" << asked;

  const std::vector<fakebackend::RecordedRequest> requests = turn.Harness().Backend().Log().All();
  // By command number: the answer its turn end carried, and where in the log it came.
  std::map<int, std::pair<std::size_t, std::string>> ends;
  for (std::size_t at = 0; at < requests.size(); ++at) {
    const fakebackend::RecordedRequest& request = requests[at];
    if (!request.Path.ends_with("/terminal-commit") &&
        request.Path != "/worker/sessions/" + std::string(kSession) + "/output")
      continue;
    std::optional<json> body = fakebackend::ParseObject(request.Body);
    if (!body || fakebackend::TextMember(*body, "status") != "idle") continue;
    const std::string command = fakebackend::TextMember(*body, "command_id");
    ASSERT_NE(command, "") << "an answer with no command: " << request.Body;
    for (int n = 1; n <= kInputs + 1; ++n)
      if (command == commandID(n)) ends[n] = {at, fakebackend::TextMember(*body, "final_response")};
  }
  // Each turn end carries the answer to a turn that took its own command; each command
  // is settled once the answer naming it went out, and succeeded.
  for (const auto& [n, end] : ends)
    EXPECT_TRUE((end.second + " ").find(" c" + std::to_string(n) + " ") != std::string::npos)
        << "command " << n << " ended with \"" << end.second << "\"";
  for (int n = 1; n <= kInputs + 1; ++n) {
    SCOPED_TRACE(n);
    std::optional<std::size_t> answeredAt;
    for (const auto& [ended, end] : ends)
      if (!answeredAt &&
          (end.second + " ").find(" c" + std::to_string(n) + " ") != std::string::npos)
        answeredAt = end.first;
    ASSERT_TRUE(answeredAt) << "no turn end carried the answer to command " << n;
    std::size_t settledAt = 0;
    while (settledAt < requests.size() && !settles(requests[settledAt], n)) ++settledAt;
    EXPECT_GE(settledAt, *answeredAt);
    auto execution = turn.Harness().Backend().State().Executions().Get(executionID(n));
    ASSERT_TRUE(execution);
    EXPECT_EQ(execution->Phase, "succeeded");
  }
}

const QueuedInputsCase kCases[] = {
    {"FiveInputsWhileTheStartsPromptRuns", true, false},
    {"FiveQuickInputsToAnIdleSession", false, false},
    {"FiveQuickInputsEachHoldingTheNextsText", false, true},
};
INSTANTIATE_TEST_SUITE_P(Shapes, ClaudeInputsTest, testing::ValuesIn(kCases),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace interop
