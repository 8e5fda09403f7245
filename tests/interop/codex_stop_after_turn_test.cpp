// A stop that reaches the real codex after its turn has ended, while the worker is still
// behind on that turn's events (the backend answers each events POST late): codex
// answers the interrupt with "no active turn to interrupt". The turn is kept as one that
// ended by itself: every one of its items and its final answer reach the backend once,
// in order, the stop is answered "stopped", and the session takes a further input.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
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

constexpr const char* kSession = "interop-session";
constexpr int kItems = 200;
// Late enough that the worker is still sending the turn's events when codex has ended
// the turn; the events go out in batches, so the whole turn takes a few round trips.
constexpr auto kEventsReplyDelay = 200ms;
constexpr auto kLimit = 60s;
constexpr const char* kInputPrompt = "Say pong again.";

std::string itemText(int n) { return base::Sprintf("item %03d. ", n); }

std::vector<std::string> itemTexts() {
  std::vector<std::string> texts;
  for (int n = 1; n <= kItems; ++n) texts.push_back(itemText(n));
  return texts;
}

// Whether codex has written the end of a turn into a rollout of its sessions in `home`:
// it does once the turn is no longer active, so an interrupt from then on finds none.
bool codexEndedATurn(const std::filesystem::path& home) {
  std::error_code err;
  for (std::filesystem::recursive_directory_iterator it(home / "sessions", err), end;
       !err && it != end; it.increment(err)) {
    if (!it->is_regular_file() || it->path().extension() != ".jsonl") continue;
    std::ifstream rollout(it->path());
    for (std::string line; std::getline(rollout, line);) {
      nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
      if (record.is_object() && record.value("type", "") == "event_msg" &&
          record["payload"].is_object() && record["payload"].value("type", "") == "task_complete")
        return true;
    }
  }
  return false;
}

class CodexStopAfterTurnTest : public testing::Test {
 protected:
  void SetUp() override {
    Peer peer = FindPeer("codex");
    if (!peer.Missing.empty()) GTEST_SKIP() << "codex: " << peer.Missing;
    std::printf("codex %s\n", peer.Version.c_str());
    FindInteropAgent("codex").Configure(turn, peer);
    turn.Provider().AnswerInMessages(itemTexts());
    fakebackend::Fault late;
    late.Kind = fakebackend::FaultKind::Delay;
    late.Delay = kEventsReplyDelay;
    late.Times = 0;  // Every one.
    turn.Harness().Backend().AddFault(
        {.Method = "POST", .Path = base::Sprintf("/worker/sessions/%s/events", kSession)}, late);
  }

  // Blocks until the backend received the session's report of `status`; false after
  // kLimit (a bound against a hung test).
  bool waitForReport(const std::string& status) const {
    const std::string path = base::Sprintf("/worker/sessions/%s/output", kSession);
    return turn.Harness()
        .Backend()
        .Log()
        .WaitForFirst(
            [&](const fakebackend::RecordedRequest& request) {
              if (request.Path != path) return false;
              std::optional<nlohmann::json> body = fakebackend::ParseObject(request.Body);
              return body && fakebackend::TextMember(*body, "status") == status;
            },
            kLimit)
        .has_value();
  }

  AgentTurn turn{"codex"};
};

TEST_F(CodexStopAfterTurnTest, TheTurnItEndsIsKeptAndTheSessionTakesAnInput) {
  std::optional<nlohmann::json> turnEnd;
  std::optional<nlohmann::json> inputEnd;
  base::Error err = turn.RunSession([&](const workerrun::WorkerHarness& harness,
                                        workerrun::SessionCommands& session) -> base::Error {
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (!codexEndedATurn(turn.ToolHome())) {
      if (std::chrono::steady_clock::now() > deadline)
        return base::New("codex did not end its turn");
      std::this_thread::sleep_for(10ms);  // Polls codex's files: nothing tells of a write.
    }
    if (harness.WaitForTurnEnd(session.SessionID() + "-c1", 0s))
      return base::New("the worker had ended the turn before the stop: nothing was behind");
    harness.Offer(session.Stop());
    if (!waitForReport("stopped")) return base::New("the stop was not answered");
    turnEnd = harness.WaitForTurnEnd(session.SessionID() + "-c1", kLimit);
    if (!turnEnd) return base::New("the turn did not end");
    turn.Provider().AnswerInMessages({});
    harness.Offer(session.Input(kInputPrompt));
    inputEnd = harness.WaitForTurnEnd(session.SessionID() + "-c3", kLimit);
    if (!inputEnd) return base::New("the input's turn did not end");
    return nullptr;
  });
  ASSERT_FALSE(err) << err.message();

  std::string answer;
  for (int n = 1; n <= kItems; ++n) answer += itemText(n);
  EXPECT_EQ(turnEnd->value("status", ""), "idle") << turnEnd->dump();
  EXPECT_EQ(turnEnd->value("final_response", ""), answer);
  EXPECT_EQ(inputEnd->value("status", ""), "idle") << inputEnd->dump();
  EXPECT_EQ(inputEnd->value("final_response", ""), kProviderReply);

  std::vector<std::string> want = {std::string("user_message: ") + kPrompt};
  for (int n = 1; n <= kItems; ++n) want.push_back("assistant_message: " + itemText(n));
  want.push_back(std::string("user_message: ") + kInputPrompt);
  want.push_back(std::string("assistant_message: ") + kProviderReply);
  std::vector<std::string> got;
  for (const nlohmann::json& event : turn.Harness().Backend().State().Events().Events(kSession))
    got.push_back(event.value("event_type", "") + ": " + event.value("text", ""));
  EXPECT_EQ(got.size(), want.size());
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace interop
