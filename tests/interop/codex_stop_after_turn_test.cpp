// A stop that reaches the real codex right after its turn ended, while the model streamed
// the turn's 200 items 10 ms apart and the backend answers each events POST late. Where
// the stop lands is not the test's to choose: before the worker took the turn's end
// (codex answers the interrupt with "no active turn to interrupt", and the worker logs
// that the turn had ended) or after it (the session is idle). Either way every item and
// the final answer reach the backend once, in order, the turn succeeds with codex's
// answer, and the stop is answered "stopped" for no command within its grace, which ends
// the session.
#include <chrono>
#include <cstdio>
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
constexpr auto kItemsApart = 10ms;
// As an internet backend answers: the worker is still sending the turn's events while
// codex streams them.
constexpr auto kEventsReplyDelay = 200ms;
// A stop confirmed or not is answered within the worker's stop grace.
constexpr auto kStopAnswered = 2500ms;
constexpr auto kLimit = 60s;
// What the worker logs when the stop found codex's turn over before it took its end.
constexpr const char* kTurnOverAtStop = "had ended its turn before stop command";

std::string itemText(int n) { return base::Sprintf("item %03d. ", n); }

std::vector<std::string> itemTexts() {
  std::vector<std::string> texts;
  for (int n = 1; n <= kItems; ++n) texts.push_back(itemText(n));
  return texts;
}

// Whether codex has written the end of a turn into a rollout of its sessions in `home`,
// which it does as the turn stops being active: an interrupt from then on finds none.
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
    turn.Provider().StreamMessages(itemTexts(), kItemsApart);
    fakebackend::Fault late;
    late.Kind = fakebackend::FaultKind::Delay;
    late.Delay = kEventsReplyDelay;
    late.Times = 0;  // Every one.
    turn.Harness().Backend().AddFault(
        {.Method = "POST", .Path = base::Sprintf("/worker/sessions/%s/events", kSession)}, late);
  }

  // The session's first report of `status`; nullopt after kLimit (a bound against a
  // hung test).
  std::optional<fakebackend::RecordedRequest> waitForReport(const std::string& status) const {
    const std::string path = base::Sprintf("/worker/sessions/%s/output", kSession);
    return turn.Harness().Backend().Log().WaitForFirst(
        [&](const fakebackend::RecordedRequest& request) {
          if (request.Path != path) return false;
          std::optional<nlohmann::json> body = fakebackend::ParseObject(request.Body);
          return body && fakebackend::TextMember(*body, "status") == status;
        },
        kLimit);
  }

  AgentTurn turn{"codex"};
};

TEST_F(CodexStopAfterTurnTest, TheEndedTurnIsKeptWholeAndTheStopEndsTheSession) {
  std::optional<nlohmann::json> turnEnd;
  std::optional<nlohmann::json> stopAnswer;
  std::chrono::milliseconds stopAnsweredAfter{0};
  std::chrono::milliseconds stopTakenAfter{0};  // Its receipt: the worker polled it.
  bool turnOverAtStop = false;
  base::Error err = turn.RunSession([&](const workerrun::WorkerHarness& harness,
                                        workerrun::SessionCommands& session) -> base::Error {
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (!codexEndedATurn(turn.ToolHome())) {
      if (std::chrono::steady_clock::now() > deadline)
        return base::New("codex did not end its turn");
      std::this_thread::sleep_for(5ms);  // Polls codex's files: nothing tells of a write.
    }
    const base::Time stopOffered = std::chrono::system_clock::now();
    harness.Offer(session.Stop());
    std::optional<fakebackend::RecordedRequest> stopped = waitForReport("stopped");
    if (!stopped) return base::New("the stop was not answered");
    stopAnswer = nlohmann::json::parse(stopped->Body, nullptr, false);
    stopAnsweredAfter =
        std::chrono::duration_cast<std::chrono::milliseconds>(stopped->ReceivedAt - stopOffered);
    const std::vector<fakebackend::RecordedRequest> receipts = harness.Backend().Log().Matching(
        "POST", "/worker/commands/" + session.SessionID() + "-c2/receipt");
    if (!receipts.empty())
      stopTakenAfter = std::chrono::duration_cast<std::chrono::milliseconds>(
          receipts.front().ReceivedAt - stopOffered);
    turnEnd = harness.WaitForTurnEnd(session.SessionID() + "-c1", kLimit);
    if (!turnEnd) return base::New("the turn did not end");
    // The worker logs it before it answers the stop, which the backend has.
    turnOverAtStop = turn.WorkerErrors().find(kTurnOverAtStop) != std::string::npos;
    return nullptr;
  });
  ASSERT_FALSE(err) << err.message();
  std::printf("the stop found %s\n",
              turnOverAtStop ? "the turn over before the worker took its end" : "the session idle");

  std::string answer;
  for (const std::string& text : itemTexts()) answer += text;
  EXPECT_EQ(turnEnd->value("status", ""), "idle") << turnEnd->dump();
  EXPECT_EQ(turnEnd->value("outcome", ""), "succeeded");
  EXPECT_EQ(turnEnd->value("final_response", ""), answer);
  auto execution = turn.Harness().Backend().State().Executions().Get(kSession + std::string("-e1"));
  ASSERT_TRUE(execution);
  EXPECT_EQ(execution->Phase, "succeeded");
  EXPECT_LE(stopAnsweredAfter, kStopAnswered)
      << "the worker took the stop after " << stopTakenAfter.count()
      << " ms; the session's events went out in "
      << turn.Harness().Backend().State().Events().BatchRanges(kSession).size() << " batches";

  ASSERT_TRUE(stopAnswer && stopAnswer->is_object());
  EXPECT_EQ(stopAnswer->value("command_id", ""), "") << stopAnswer->dump();
  std::vector<std::string> want = {std::string("user_message: ") + kPrompt};
  for (const std::string& text : itemTexts()) want.push_back("assistant_message: " + text);
  std::vector<std::string> got;
  for (const nlohmann::json& event : turn.Harness().Backend().State().Events().Events(kSession))
    got.push_back(event.value("event_type", "") + ": " + event.value("text", ""));
  EXPECT_EQ(got.size(), want.size());
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace interop
