// Cursor sessions against fake-cursor in a real terminal, with the real hook bridge
// and transcripts in a test folder.
#include "nativeagent/cursor_session.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/concurrency/chan.h"
#include "nativeagent/factory.h"
#include "support/fake_agent_programs.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "workercore/errors.h"
#include "workercore/initial_receipt_session.h"
#include "workercore/result.h"
#include "workercore/session.h"
#include "workercore/turn.h"

namespace nativeagent {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

json turnOf(std::vector<json> actions) { return json(actions); }

struct CursorHarness {
  explicit CursorHarness(const json& scenario) : run("FAKE_CURSOR", scenario) {
    turn.Tool = "cursor";
    turn.SessionID = "sess-1";
    turn.Model = "fake-model";
    turn.Directory = run.Dir().string();
    turn.Prompt = "hello";
  }
  cursorSetup setup() const {
    std::vector<std::string> environment = run.Environment();
    environment.push_back("FAKE_CURSOR_TRANSCRIPTS=" + transcripts.path().string());
    std::string root = transcripts.path().string();
    return {.Executable = testsupport::FakeAgentProgram("fake-cursor").string(),
            .Environment = environment,
            .TranscriptRoot = [root]() -> base::Result<std::string> { return root; }};
  }
  std::shared_ptr<workercore::Session> open() {
    auto session = openCursor(base::Context::Background(), turn, setup());
    EXPECT_TRUE(session) << session.error().message();
    return session ? *session : nullptr;
  }
  std::vector<std::string> environ() const {
    for (const json& record : run.Log())
      if (record.contains("environ")) return record["environ"];
    return {};
  }

  testsupport::FakeAgentRun run;
  testsupport::TempDir transcripts;
  workercore::Turn turn;
};

workercore::Result nextResult(workercore::Session& session) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
  base::Result<std::optional<workercore::Result>> result = session.Results()->Recv(ctx);
  cancel();
  EXPECT_TRUE(result && *result) << "no result";
  return result && *result ? **result : workercore::Result{};
}

std::string initialReceipt(workercore::Session& session) {
  auto* initial = dynamic_cast<workercore::initialReceiptSession*>(&session);
  return initial ? initial->InitialReceipt().ID : "";
}

TEST(CursorSessionTest, EachPromptGetsOneResultWithTheTranscriptReply) {
  CursorHarness harness(json::object());
  auto session = harness.open();
  ASSERT_TRUE(session);
  EXPECT_EQ(initialReceipt(*session), "cursor-request-1");
  workercore::Result first = nextResult(*session);
  EXPECT_EQ(first.Status, "idle");
  EXPECT_EQ(first.Output, "echo: hello");
  EXPECT_EQ(first.NativeSessionID, "fake-chat");
  EXPECT_EQ(first.ContextRevision, "fake-chat:1");
  EXPECT_EQ(first.ErrorType, "");

  auto receipt = session->Send(base::Context::Background(), "cmd-2", "again\nplease");
  ASSERT_TRUE(receipt) << receipt.error().message();
  EXPECT_EQ(receipt->ID, "cursor-request-2");
  workercore::Result second = nextResult(*session);
  EXPECT_EQ(second.Status, "idle");
  EXPECT_EQ(second.Output, "echo: again\nplease");
  EXPECT_EQ(second.ContextRevision, "fake-chat:2");
  EXPECT_FALSE(session->Close());
}

// An input typed while the first turn runs, which the agent takes only after that
// turn's stop, keeps its own answer: each turn's reply comes once, in order.
TEST(CursorSessionTest, AnInputTypedDuringATurnGetsItsOwnTurnsReply) {
  testsupport::TempDir sync;
  const std::string secondTurn = (sync.path() / "second-turn").string();
  ASSERT_EQ(::mkfifo(secondTurn.c_str(), 0600), 0);
  const json reply = {{"reply", "echo: {{prompt}}"}};
  const json stop = {{"stop", {{"status", "completed"}}}};
  CursorHarness harness(json{
      {"turns",
       {turnOf({{{"session_start", json::object()}},
                {{"prompt_submit", json::object()}},
                {{"wait_typed", true}},
                reply,
                stop}),
        // Only once the first result is read: its transcript holds the first reply alone.
        turnOf({{{"wait_for", secondTurn}}, {{"prompt_submit", json::object()}}, reply, stop})}}});
  auto session = harness.open();
  ASSERT_TRUE(session);
  auto receipt = session->Send(base::Context::Background(), "cmd-2", "typed meanwhile");
  ASSERT_TRUE(receipt) << receipt.error().message();

  workercore::Result first = nextResult(*session);
  EXPECT_EQ(first.Output, "echo: hello");
  EXPECT_EQ(first.ContextRevision, "fake-chat:1");
  testsupport::WriteFileText(secondTurn, "go\n");
  workercore::Result second = nextResult(*session);
  EXPECT_EQ(second.Status, "idle");
  EXPECT_EQ(second.Output, "echo: typed meanwhile");
  EXPECT_EQ(second.ContextRevision, "fake-chat:2");
  EXPECT_FALSE(session->Close());
  auto more = session->Results()->TryRecv();
  ASSERT_TRUE(more);
  EXPECT_FALSE(*more) << "a third result: " << (*more)->Output;
}

// A turn's reply is the text after its own prompt in the transcript, which the agent
// may write after the turn's stop: each turn keeps its own reply, one written too late
// leaves its turn empty, and the next turn's is never taken for it.
struct LateTranscriptCase {
  const char* name;
  json firstReply;  // The first turn's transcript action; null: none.
  json secondReply;
  std::chrono::seconds lateReplyWait;
  const char* wantFirst;
};

class CursorLateTranscriptTest : public testing::TestWithParam<LateTranscriptCase> {};

TEST_P(CursorLateTranscriptTest, EachTurnEndsWithTheReplyToItsOwnPrompt) {
  const LateTranscriptCase& c = GetParam();
  const json stop = {{"stop", {{"status", "completed"}}}};
  std::vector<json> first = {{{"session_start", json::object()}},
                             {{"prompt_submit", json::object()}}};
  std::vector<json> second = {{{"prompt_submit", json::object()}}};
  // A transcript written late comes after the stop; one written in time, before it.
  const bool late = c.firstReply.contains("late_reply");
  if (!c.firstReply.is_null() && !late) first.push_back(c.firstReply);
  first.push_back(stop);
  if (late) first.push_back(c.firstReply);
  if (!c.secondReply.contains("late_reply")) second.push_back(c.secondReply);
  second.push_back(stop);
  if (c.secondReply.contains("late_reply")) second.push_back(c.secondReply);
  CursorHarness harness(json{{"turns", {turnOf(first), turnOf(second)}}});
  cursorSetup setup = harness.setup();
  setup.LateReplyWait = c.lateReplyWait;
  auto opened = openCursor(base::Context::Background(), harness.turn, setup);
  ASSERT_TRUE(opened) << opened.error().message();
  workercore::Session& session = **opened;
  auto receipt = session.Send(base::Context::Background(), "cmd-2", "typed meanwhile");
  ASSERT_TRUE(receipt) << receipt.error().message();

  workercore::Result firstEnd = nextResult(session);
  EXPECT_EQ(firstEnd.Output, c.wantFirst);
  EXPECT_EQ(firstEnd.AnsweredReceipts, std::vector<std::string>{"cursor-request-1"});
  workercore::Result secondEnd = nextResult(session);
  EXPECT_EQ(secondEnd.Output, "second answer");
  EXPECT_EQ(secondEnd.AnsweredReceipts, std::vector<std::string>{receipt->ID});
  EXPECT_FALSE(session.Close());
}

const LateTranscriptCase kLateTranscriptCases[] = {
    {"WrittenBeforeTheStop",
     {{"reply", "first answer"}},
     {{"reply", "second answer"}},
     60s,
     "first answer"},
    {"WrittenAfterTheStop",
     {{"late_reply", "first answer"}, {"after_ms", 700}},
     {{"late_reply", "second answer"}, {"after_ms", 700}},
     60s,
     "first answer"},
    {"NeverWritten", nullptr, {{"reply", "second answer"}}, 1s, ""},
};
INSTANTIATE_TEST_SUITE_P(Table, CursorLateTranscriptTest, testing::ValuesIn(kLateTranscriptCases),
                         [](const auto& row) { return std::string(row.param.name); });

// A stop after the turn's Stop hook finds the turn over: it interrupts nothing, and the
// turn's wait for its reply, which reaches the transcript after the stop, goes on.
TEST(CursorSessionTest, AStopAfterTheTurnsStopHookKeepsTheWaitForItsReply) {
  testsupport::TempDir sync;
  const std::string stopped = (sync.path() / "stopped").string();
  const std::string replyDue = (sync.path() / "reply-due").string();
  ASSERT_EQ(::mkfifo(stopped.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(replyDue.c_str(), 0600), 0);
  const json turn = turnOf({{{"session_start", json::object()}},
                            {{"prompt_submit", json::object()}},
                            {{"stop", {{"status", "completed"}}}},
                            {{"notify", stopped}},
                            {{"wait_for", replyDue}},
                            {{"reply", "the late reply"}}});
  CursorHarness harness(json{{"turns", json::array({turn})}});
  cursorSetup setup = harness.setup();
  setup.LateReplyWait = std::chrono::hours(1);
  auto opened = openCursor(base::Context::Background(), harness.turn, setup);
  ASSERT_TRUE(opened) << opened.error().message();
  workercore::Session& session = **opened;
  // The stop hook was answered: the turn's result now waits for the transcript.
  EXPECT_EQ(testsupport::ReadFileText(stopped), std::optional<std::string>("done\n"));
  EXPECT_TRUE(base::Is(session.Stop(base::Context::Background()), workercore::ErrTurnAlreadyOver));
  testsupport::WriteFileText(replyDue, "go\n");
  workercore::Result end = nextResult(session);
  EXPECT_EQ(end.Status, "idle");
  EXPECT_EQ(end.Output, "the late reply");
  EXPECT_TRUE(end.EndedByItself);
  // Nothing was interrupted (the close that follows stops the agent with its own signals).
  for (const json& record : harness.run.Log()) EXPECT_NE(record.value("signal", ""), "INT");
  EXPECT_FALSE(session.Close());
}

// A Stop hook that answers the interrupt ends a turn that has nothing more to say: its
// result comes at once with what the transcript holds then, not after the wait for a
// late reply.
TEST(CursorSessionTest, AStopHookAfterTheInterruptIsNotWaitedOnForAReply) {
  testsupport::TempDir sync;
  const std::string working = (sync.path() / "working").string();
  ASSERT_EQ(::mkfifo(working.c_str(), 0600), 0);
  const json turn = turnOf({{{"session_start", json::object()}},
                            {{"prompt_submit", json::object()}},
                            {{"notify", working}},
                            {{"wait_interrupt", true}}});
  CursorHarness harness(json{{"turns", json::array({turn})},
                             {"on_interrupt", json::array({{{"stop", {{"status", "aborted"}}}}})}});
  cursorSetup setup = harness.setup();
  setup.LateReplyWait = std::chrono::hours(1);
  auto opened = openCursor(base::Context::Background(), harness.turn, setup);
  ASSERT_TRUE(opened) << opened.error().message();
  workercore::Session& session = **opened;
  EXPECT_EQ(testsupport::ReadFileText(working), std::optional<std::string>("done\n"));
  EXPECT_FALSE(session.Stop(base::Context::Background()));
  workercore::Result end = nextResult(session);
  EXPECT_EQ(end.Output, "");
  EXPECT_FALSE(end.EndedByItself);  // It answers the interrupt.
  EXPECT_FALSE(session.Close());
}

TEST(CursorSessionTest, TheHookEntriesFollowTheAgentEnvironmentWithAFreshTokenPerOpen) {
  std::vector<std::string> tokens;
  for (int open = 0; open < 2; ++open) {
    CursorHarness harness(json::object());
    auto session = harness.open();
    ASSERT_TRUE(session);
    nextResult(*session);
    ASSERT_FALSE(session->Close());
    std::vector<std::string> entries = harness.environ();
    auto url = std::find_if(entries.begin(), entries.end(), [](const std::string& entry) {
      return entry.starts_with("QUORBEL_NATIVE_HOOK_URL=http://127.0.0.1:");
    });
    ASSERT_NE(url, entries.end());
    std::size_t at = static_cast<std::size_t>(url - entries.begin());
    ASSERT_LT(at + 3, entries.size());
    EXPECT_TRUE(entries[at + 1].starts_with("QUORBEL_NATIVE_HOOK_TOKEN="));
    EXPECT_EQ(entries[at + 2], "QUORBEL_NATIVE_HOOK_PROVIDER=cursor-agent");
    EXPECT_EQ(entries[at + 3], "QUORBEL_NATIVE_HOOK_SESSION_ID=sess-1");
    // Only the terminal type the transport adds may come after them.
    for (std::size_t i = at + 4; i < entries.size(); ++i)
      EXPECT_TRUE(entries[i].starts_with("TERM=")) << entries[i];
    std::vector<std::string> agent = harness.setup().Environment;
    EXPECT_EQ(std::vector<std::string>(entries.begin(), url), agent);
    tokens.push_back(entries[at + 1]);
  }
  EXPECT_NE(tokens[0], tokens[1]);
}

TEST(CursorSessionTest, AChangedConversationEndsTheTurnWithAnError) {
  CursorHarness harness(json{{"turns",
                              {turnOf({{{"session_start", json::object()}},
                                       {{"session_start", {{"conversation_id", "other"}}}}})}}});
  auto session = harness.open();
  ASSERT_TRUE(session);
  workercore::Result result = nextResult(*session);
  EXPECT_EQ(result.Status, "error");
  EXPECT_EQ(result.ErrorType, "cursor_transport");
  EXPECT_EQ(result.ErrorMessage,
            "cursor pty: session ID mismatch: expected fake-chat received other");
  EXPECT_FALSE(session->Close());
}

// A turn of a resumed chat that ends without a stop has the reply to its own prompt:
// none when the agent ended before it recorded the prompt, never the transcript's last
// reply, an earlier turn's that was answered already.
TEST(CursorSessionTest, AResumedTurnWithoutAStopHasOnlyItsOwnReply) {
  const struct {
    json actions;
    const char* want;
  } cases[] = {
      {json::array({{{"session_start", json::object()}}, {{"exit", 1}}}), ""},
      {json::array(
           {{{"session_start", json::object()}}, {{"reply", "echo: {{prompt}}"}}, {{"exit", 1}}}),
       "echo: hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    CursorHarness harness(json{{"turns", json::array({c.actions})}});
    harness.turn.ResumeID = "fake-chat";
    const auto line = [](const char* role, const char* text) {
      return json{{"role", role}, {"message", {{"content", {{{"type", "text"}, {"text", text}}}}}}}
          .dump();
    };
    testsupport::WriteFileText(
        harness.transcripts.path() / "fake-chat.jsonl",
        line("user", "earlier") + "\n" + line("assistant", "the earlier turn's answer") + "\n");
    auto session = harness.open();
    ASSERT_TRUE(session);
    workercore::Result result = nextResult(*session);
    EXPECT_NE(result.Status, "idle");
    EXPECT_EQ(result.Output, c.want);
    EXPECT_FALSE(session->Close());
  }
}

TEST(CursorSessionTest, AStoppedTurnIsStopped) {
  // The reply is in the transcript before the session starts, so before the stop.
  // The prompt typed meanwhile is the agent's next turn, which adds no reply.
  CursorHarness harness(json{
      {"turns",
       {turnOf({{{"reply", "partial"}},
                {{"session_start", json::object()}},
                {{"wait_interrupt", true}}}),
        turnOf({{{"prompt_submit", json::object()}}, {{"stop", {{"status", "completed"}}}}})}}});
  auto session = harness.open();
  ASSERT_TRUE(session);
  // Until the session started the fake is not in its turn; a later prompt waits for it.
  auto waitForTurn = session->Send(base::Context::Background(), "cmd-2", "queued");
  ASSERT_TRUE(waitForTurn) << waitForTurn.error().message();
  ASSERT_FALSE(session->Stop(base::Context::Background()));
  workercore::Result result = nextResult(*session);
  EXPECT_EQ(result.Status, "stopped");
  EXPECT_EQ(result.ErrorType, "cursor_transport");
  EXPECT_EQ(result.ErrorMessage, "cursor pty: turn failed: status cancelled");
  EXPECT_EQ(result.Output, "partial");
  workercore::Result queued = nextResult(*session);  // Ended by its own turn's stop.
  EXPECT_EQ(queued.Status, "idle");
  EXPECT_EQ(queued.ContextRevision, "fake-chat:2");
  EXPECT_FALSE(session->Close());
}

TEST(CursorSessionTest, AFailedOpenStartsNothing) {
  CursorHarness harness(json::object());
  harness.turn.Model = "auto";
  auto session = openCursor(base::Context::Background(), harness.turn, harness.setup());
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().message(),
            "cursor pty: invalid options: model must be an exact catalog ID");
  EXPECT_TRUE(harness.run.Log().empty());
}

TEST(CursorSessionTest, ATranscriptOutsideTheRootGivesNoOutput) {
  CursorHarness harness(json::object());
  cursorSetup setup = harness.setup();
  testsupport::TempDir elsewhere;
  std::string root = elsewhere.path().string();
  setup.TranscriptRoot = [root]() -> base::Result<std::string> { return root; };
  auto session = openCursor(base::Context::Background(), harness.turn, std::move(setup));
  ASSERT_TRUE(session);
  workercore::Result result = nextResult(**session);
  EXPECT_EQ(result.Status, "idle");
  EXPECT_EQ(result.Output, "");
  EXPECT_FALSE((*session)->Close());
}

TEST(CursorSessionTest, TheFactoryOpensBothToolNamesWithTheCursorProgram) {
  for (const char* tool : {" Cursor", "cursor-agent"}) {
    SCOPED_TRACE(tool);
    CursorHarness harness(json::object());
    Config config;
    config.Environment = harness.setup().Environment;
    config.Executables["cursor"] = testsupport::FakeAgentProgram("fake-cursor").string();
    Factory factory = New(config);
    harness.turn.Tool = tool;
    auto session = factory.Open(base::Context::Background(), harness.turn);
    ASSERT_TRUE(session) << session.error().message();
    workercore::Result result = nextResult(**session);
    EXPECT_EQ(result.Status, "idle");
    EXPECT_EQ(result.Output, "");  // The real transcript root is the home folder's.
    EXPECT_FALSE((*session)->Close());
  }
}

}  // namespace
}  // namespace nativeagent
