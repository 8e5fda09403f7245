// Opening claude sessions through the factory, against fake-claude: receipts,
// results of every kind, and the failures that do and do not reject the setup.
#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "base/concurrency/chan.h"
#include "base/text/strings.h"
#include "fw/secret/value.h"
#include "nativeagent/blocked_send.h"
#include "nativeagent/factory.h"
#include "nativeagent/session_results.h"
#include "support/fake_agent_programs.h"
#include "support/files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "workercore/errors.h"
#include "workercore/initial_receipt_session.h"
#include "workercore/native_receipt.h"
#include "workercore/result.h"
#include "workercore/session.h"
#include "workercore/turn.h"

namespace nativeagent {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The factory's MCP command. The exact-command-line test expects it inside --mcp-config under the
// server name quorbel, with its first element as "command" and the remaining "mcp-serve" as
// "args".
const std::vector<std::string> kMCPCommand = {"/opt/quorbel/quorbel-worker-next", "mcp-serve"};

// Pairs a fake-claude run, driven by the scenario given through FAKE_CLAUDE, with a factory whose
// claude executable is that fake, and a turn ready to open. Tests may change turn or replace
// factory before calling open.
struct ClaudeHarness {
  explicit ClaudeHarness(const json& scenario) : run("FAKE_CLAUDE", scenario) {
    Config config;
    config.MCPCommand = kMCPCommand;
    config.Environment = run.Environment();
    // Added to the agent's environment on purpose, so the exact-command-line test can check that
    // the session strips it before starting the agent.
    config.Environment->push_back("QUORBEL_TOKEN=account-secret");
    config.Executables["claude"] = testsupport::FakeAgentProgram("fake-claude").string();
    // New returns the Factory by value. Holding it in a unique_ptr lets a test swap in a factory
    // built from another Config, as the setup-failure test does.
    factory = std::make_unique<Factory>(New(std::move(config)));
    turn.Tool = "claude";
    turn.SessionID = "sess-1";
    turn.SessionCapability = secret::NewValue("cap-1");
    turn.Directory = run.Dir().string();
    // The opening prompt. It takes the first receipt, claude-request-1, so later sends count on
    // from 2.
    turn.Prompt = "first";
  }
  // On failure it records a non-fatal test failure with the error and returns nullptr, which is
  // why every caller asserts non-null. The context is the open's own; the context-ending test
  // passes a cancellable one to stop the session through it.
  std::shared_ptr<workercore::Session> open(
      const base::Context& ctx = base::Context::Background()) {
    base::Result<std::shared_ptr<workercore::Session>> session = factory->Open(ctx, turn);
    EXPECT_TRUE(session.has_value()) << session.error().message();
    return session ? *session : nullptr;
  }

  testsupport::FakeAgentRun run;
  std::unique_ptr<Factory> factory;
  workercore::Turn turn;
};

// A scenario with native session ID native-1 and a scripted list of turns. Each turn is a list of
// steps the fake runs in order.
json turns(json list) { return json{{"session_id", "native-1"}, {"turns", std::move(list)}}; }
// A turn that replays its input and then ends with a result carrying text.
json echoResult(const std::string& text) {
  return json::array({{{"echo", true}}, {{"result", text}}});
}

// Receipts count claude-request-1, then -2. ContextRevision is the native ID plus a count that
// reaches 2 here after two one-input turns, and also after one turn answering both inputs in the
// two-prompts test.
TEST(ClaudeSessionTest, ReceiptsCountFromOneAndTurnsEndIdle) {
  ClaudeHarness h(turns(json::array({echoResult("one done"), echoResult("two done")})));
  std::shared_ptr<workercore::Session> session = h.open();
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(initialReceipt(*session), "claude-request-1");
  workercore::Result first = nextResult(*session);
  workercore::Result want;
  want.Status = "idle";
  want.Output = "one done";
  want.NativeSessionID = "native-1";
  want.ContextRevision = "native-1:1";
  want.AnsweredReceipts = std::vector<std::string>{"claude-request-1"};
  want.EndedByItself = true;
  EXPECT_EQ(first, want);
  base::Result<workercore::NativeReceipt> second =
      session->Send(base::Context::Background(), "cmd-2", "second");
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(second->ID, "claude-request-2");
  EXPECT_EQ(nextResult(*session).ContextRevision, "native-1:2");
  EXPECT_EQ(session->Close().message(), "");
}

// claude answers the running prompt first and takes the inputs sent meanwhile
// together in its next turn: that turn's one result names them all.
TEST(ClaudeSessionTest, InputsTakenTogetherShareTheirTurnsOneResult) {
  // With queue_inputs and no turns list, the fake answers "answer to: " plus the prompts its turn
  // took, joined by " | ", as the outputs below expect.
  ClaudeHarness h(json{{"session_id", "native-1"}, {"queue_inputs", {2}}});
  std::shared_ptr<workercore::Session> session = h.open();
  ASSERT_NE(session, nullptr);
  std::vector<std::string> sent;
  for (const char* prompt : {"second", "third"}) {
    base::Result<workercore::NativeReceipt> receipt =
        session->Send(base::Context::Background(), "cmd", prompt);
    ASSERT_TRUE(receipt.has_value()) << receipt.error().message();
    sent.push_back(receipt->ID);
  }
  workercore::Result first = nextResult(*session);
  EXPECT_EQ(first.Output, "answer to: first");
  EXPECT_EQ(first.AnsweredReceipts, std::vector<std::string>{"claude-request-1"});
  workercore::Result together = nextResult(*session);
  EXPECT_EQ(together.Output, "answer to: second | third");
  EXPECT_EQ(together.AnsweredReceipts, sent);
  EXPECT_EQ(session->Close().message(), "");
  // After Close no third result may be waiting. The outer check requires TryRecv to answer at all;
  // the inner one requires that answer to be the end of the results, not another result.
  auto more = session->Results()->TryRecv();
  ASSERT_TRUE(more);
  EXPECT_FALSE(*more) << "a third result: " << (*more)->Output;
}

// "fix it", typed during the first turn, is taken by the next turn alone; "fix" comes
// once that turn began, before its replay, and is taken by the turn after: each turn's
// answer goes to its own input, though one text contains the other.
TEST(ClaudeSessionTest, InputsWhoseTextsContainEachOtherGetTheirOwnTurnsAnswers) {
  // A FIFO serves as a sync point. Reading it blocks until the fake opens it at its notify step,
  // so the test knows how far the fake got.
  testsupport::TempDir sync;
  const std::string took = (sync.path() / "took").string();
  ASSERT_EQ(::mkfifo(took.c_str(), 0600), 0);
  // The second turn notifies took, then waits for one more queued input before it replays what it
  // took. So "fix" is sent after that turn took "fix it" but before its replay.
  ClaudeHarness h(json{{"session_id", "native-1"},
                       {"queue_inputs", {1}},
                       {"turns", json::array({echoResult("ANSWER-1"),
                                              json::array({{{"notify", took}},
                                                           {{"await_queued", 1}},
                                                           {{"echo", true}},
                                                           {{"result", "ANSWER-2"}}}),
                                              echoResult("ANSWER-3")})}});
  std::shared_ptr<workercore::Session> session = h.open();
  ASSERT_NE(session, nullptr);
  auto send = [&](const char* prompt) {
    base::Result<workercore::NativeReceipt> receipt =
        session->Send(base::Context::Background(), "cmd", prompt);
    EXPECT_TRUE(receipt.has_value()) << receipt.error().message();
    return receipt ? receipt->ID : "";
  };
  const std::string fixIt = send("fix it");
  workercore::Result first = nextResult(*session);
  EXPECT_EQ(first.Output, "ANSWER-1");
  // Until this read returns, "fix it" may still be unclaimed. Sending "fix" earlier could let one
  // turn take both.
  ASSERT_EQ(testsupport::ReadFileText(took), "done\n");  // The second turn took "fix it".
  const std::string fix = send("fix");
  // In order, each later answer must name exactly the one receipt of the input its own turn took.
  for (const auto& [answer, input] : {std::pair{"ANSWER-2", fixIt}, std::pair{"ANSWER-3", fix}}) {
    workercore::Result next = nextResult(*session);
    EXPECT_EQ(next.Output, answer);
    EXPECT_EQ(next.AnsweredReceipts, std::vector<std::string>{input});
  }
  EXPECT_EQ(session->Close().message(), "");
}

TEST(ClaudeSessionTest, ClosingAnIdleSessionEndsItsResults) {
  ClaudeHarness h(turns(json::array({echoResult("done")})));
  std::shared_ptr<workercore::Session> session = h.open();
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(nextResult(*session).Status, "idle");
  EXPECT_EQ(session->Close().message(), "");
  // The reader waiting for the next turn learns that none will come.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
  base::Result<std::optional<workercore::Result>> next = session->Results()->Recv(ctx);
  cancel();
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_FALSE(next->has_value());
}

TEST(ClaudeSessionTest, AnAgentThatDiesWhileIdleEndsTheSession) {
  // The turn answers and then the fake exits with status 3. So the session first reports an idle
  // turn, then a failure for the death while idle.
  ClaudeHarness h(
      turns(json::array({json::array({{{"echo", true}}, {{"result", "done"}}, {{"exit", 3}}})})));
  std::shared_ptr<workercore::Session> session = h.open();
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(nextResult(*session).Status, "idle");
  workercore::Result died = nextResult(*session);
  expectFailed(died, "claude_transport", "claude stream: process exited 3: exit status 3");
  // The failure still carries the native session ID learned before the exit.
  EXPECT_EQ(died.NativeSessionID, "native-1");
  EXPECT_EQ(session->Close().message(), "");
}

TEST(ClaudeSessionTest, TheAgentGetsTheExactCommandLineAndEnvironment) {
  ClaudeHarness h(turns(json::array()));
  // Spaces and capitals still select claude, since the tool is trimmed and lower-cased before
  // dispatch.
  h.turn.Tool = "  Claude ";
  h.turn.Model = "opus";
  h.turn.ThinkingDepth = "high";
  h.turn.ResumeID = "native-0";
  h.turn.Dangerous = true;
  // ToolHome shows up in the agent's environment as CLAUDE_CONFIG_DIR, not on the command line.
  h.turn.ToolHome = "/profiles/p1";
  std::shared_ptr<workercore::Session> session = h.open();
  ASSERT_NE(session, nullptr);
  // Only the start the fake logged is checked here; the result's contents do not matter.
  nextResult(*session);
  EXPECT_EQ(session->Close().message(), "");
  // The fake's first log record holds the argv and environment it was started with. Model maps to
  // --model, ThinkingDepth to --effort, ResumeID to --resume, and Dangerous to
  // --dangerously-skip-permissions.
  json start = h.run.Log().at(0);
  EXPECT_EQ(
      start["argv"],
      json::array(
          {testsupport::FakeAgentProgram("fake-claude").string(), "-p", "--input-format",
           "stream-json", "--output-format", "stream-json", "--replay-user-messages", "--verbose",
           "--model", "opus", "--effort", "high", "--resume", "native-0",
           "--dangerously-skip-permissions", "--mcp-config",
           R"({"mcpServers":{"quorbel":{"args":["mcp-serve"],"command":"/opt/quorbel/quorbel-worker-next"}}})"}));
  json env = start["env"];
  EXPECT_FALSE(env.contains("QUORBEL_TOKEN"));
  EXPECT_EQ(env["QUORBEL_SESSION_ID"], "sess-1");
  EXPECT_EQ(env["QUORBEL_RUNTIME_SESSION_CAPABILITY"], "cap-1");
  EXPECT_EQ(env["CLAUDE_CONFIG_DIR"], "/profiles/p1");
  // Besides --resume, the first input line written to the agent names the resumed session in its
  // session_id field.
  EXPECT_EQ(json::parse(h.run.Inputs().at(0))["session_id"], "native-0");
}

TEST(ClaudeSessionTest, TwoPromptsBeforeOneResultCompleteTogether) {
  // echo_next makes the one turn replay the next input too. The second prompt, sent while the
  // first turn runs, is taken into that same turn.
  ClaudeHarness h(turns(
      json::array({json::array({{{"echo", true}}, {{"echo_next", true}}, {{"result", "both"}}})})));
  std::shared_ptr<workercore::Session> session = h.open();
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->Send(base::Context::Background(), "cmd-2", "second")->ID, "claude-request-2");
  // One turn took both: its one result answers them both.
  workercore::Result both = nextResult(*session);
  EXPECT_EQ(both.Output, "both");
  EXPECT_EQ(both.ContextRevision, "native-1:2");
  EXPECT_EQ(both.AnsweredReceipts,
            (std::vector<std::string>{"claude-request-1", "claude-request-2"}));
  EXPECT_EQ(session->Close().message(), "");
  auto more = session->Results()->TryRecv();
  ASSERT_TRUE(more);
  EXPECT_FALSE(*more) << "a second result: " << (*more)->Output;
}

TEST(ClaudeSessionTest, FailedTurnsAreErrorsAndTheSessionSwitchFailsEveryPrompt) {
  // Each case is one scripted turn plus the message every error result of that case must carry.
  struct Case {
    const char* name;
    json steps;
    const char* wantMessage;
  };
  const Case cases[] = {
      {"TurnFailed",
       json::array({{{"echo", true}}, {{"result", "no"}, {"subtype", "error_max_turns"}}}),
       "claude stream: turn failed: error_max_turns"},
      {"SessionSwitch",
       json::array({{{"echo", true}},
                    {{"echo_next", true}},
                    {{"switch_session", "other"}},
                    {{"assistant", "x"}}}),
       "claude stream: session ID mismatch: expected native-1 received other"},
      {"Overlong", json::array({{{"echo", true}}, {{"overlong", 5 << 20}}, {{"hang", true}}}),
       "claude stream: protocol violation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClaudeHarness h(turns(json::array({c.steps})));
    std::shared_ptr<workercore::Session> session = h.open();
    ASSERT_NE(session, nullptr);
    // Only the session-switch turn takes a second input through echo_next. Both prompts that turn
    // holds then get the same error result, hence two reads.
    bool two = std::string(c.name) == "SessionSwitch";
    if (two) (void)session->Send(base::Context::Background(), "cmd-2", "second");
    for (int i = 0; i < (two ? 2 : 1); ++i) {
      workercore::Result result = nextResult(*session);
      EXPECT_EQ(result.Status, "error");
      EXPECT_EQ(result.ErrorType, "claude_transport");
      EXPECT_EQ(result.ErrorMessage, c.wantMessage);
      EXPECT_EQ(result.NativeSessionID, "native-1");
    }
    EXPECT_EQ(session->Close().message(), "");
  }
}

TEST(ClaudeSessionTest, AnInterruptedTurnIsIdle) {
  // The interrupt must find the turn echoed: an aborted result ahead of the echo
  // belongs to no prompt.
  testsupport::TempDir sync;
  const std::string echoed = (sync.path() / "echoed").string();
  ASSERT_EQ(::mkfifo(echoed.c_str(), 0600), 0);
  // On interrupt the fake reports an aborted result and exits 0. The turn itself replays,
  // notifies, and hangs, so only the stop can end it.
  ClaudeHarness h(json{
      {"session_id", "native-1"},
      {"on_interrupt",
       json::array({{{"result", ""}, {"terminal_reason", "aborted_streaming"}}, {{"exit", 0}}})},
      {"turns",
       json::array({json::array({{{"echo", true}}, {{"notify", echoed}}, {{"hang", true}}})})}});
  std::shared_ptr<workercore::Session> session = h.open();
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(testsupport::ReadFileText(echoed), "done\n");  // Opens once the fake writes.
  EXPECT_EQ(session->Stop(base::Context::Background()).message(), "");
  workercore::Result result = nextResult(*session);
  EXPECT_EQ(result.Status, "idle");
  // A stopped turn that ends with the agent's aborted result comes back idle, not stopped, but not
  // as ended by itself.
  EXPECT_FALSE(result.EndedByItself);  // It answers the interrupt.
  EXPECT_EQ(session->Close().message(), "");
}

// Whether the interrupt ends the agent or it answers with an aborted result, the turn
// the stop cut short is stopped, not answered.
TEST(ClaudeSessionTest, EndingOpensContextStopsTheSession) {
  // The first pass leaves on_interrupt unset; the second makes the fake answer the interrupt with
  // an aborted result. Both passes must give the same stopped result.
  for (bool answersTheInterrupt : {false, true}) {
    SCOPED_TRACE(answersTheInterrupt ? "AnswersTheInterrupt" : "EndsOnTheInterrupt");
    testsupport::TempDir sync;
    const std::string working = (sync.path() / "working").string();
    ASSERT_EQ(::mkfifo(working.c_str(), 0600), 0);
    json scenario = turns(
        json::array({json::array({{{"echo", true}}, {{"notify", working}}, {{"hang", true}}})}));
    if (answersTheInterrupt)
      scenario["on_interrupt"] =
          json::array({{{"result", ""}, {"terminal_reason", "aborted_streaming"}}});
    ClaudeHarness h(scenario);
    // The session opened with ctx stays bound to it, so cancelling after the turn is running stops
    // the session.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::shared_ptr<workercore::Session> session = h.open(ctx);
    ASSERT_NE(session, nullptr);
    ASSERT_EQ(testsupport::ReadFileText(working), "done\n");  // The turn runs.
    // Cancelling only after the FIFO read makes sure the turn is under way and has been replayed
    // when the context ends.
    cancel();
    workercore::Result result = nextResult(*session);
    EXPECT_EQ(result.Status, "stopped");
    EXPECT_EQ(result.ErrorMessage, "context canceled");
    EXPECT_EQ(session->Close().message(), "");
  }
}

// A stuck agent (it ignores interrupts) stops reading its input in the middle of an
// input: the stop cuts the write and ends the agent.
TEST(ClaudeSessionTest, AStopCutsAnInputTheAgentNeverReads) {
  testsupport::TempDir sync;
  const std::string began = (sync.path() / "began").string();
  ASSERT_EQ(::mkfifo(began.c_str(), 0600), 0);
  // The fake ignores interrupts. After the first turn's result it reads one byte of the next
  // input, notifies began, and hangs, leaving the 300 KiB send blocked mid-write.
  ClaudeHarness h(json{{"session_id", "native-1"},
                       {"on_interrupt", "ignore"},
                       {"turns", json::array({json::array({{{"echo", true}},
                                                           {{"result", "done"}},
                                                           {{"read_bytes", 1}},
                                                           {{"notify", began}},
                                                           {{"hang", true}}})})}});
  std::shared_ptr<workercore::Session> session = h.open();
  ASSERT_NE(session, nullptr);
  // The first turn must end before the blocked send starts, so the send is the second input and
  // only its write is cut.
  EXPECT_EQ(nextResult(*session).Status, "idle");
  // The send's error shows the stop cancelled the stdin write itself rather than the send going
  // through.
  EXPECT_EQ(stopBehindABlockedSend(*session, began), "claude stream: stdin: context canceled");
}

// An agent that never reads its first input fails the open once the open's context
// ends, whatever the size of the prompt.
TEST(ClaudeSessionTest, AnOpenEndsWithItsContextWhenTheAgentNeverReads) {
  ClaudeHarness h(json{{"unread_input", true}});
  // 300 << 10 is 307200 bytes, sent as the opening prompt so the open's own write is the one left
  // waiting.
  h.turn.Prompt = std::string(300 << 10, 'x');
  // Ended only once the write waits for room, which it then does for good.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // cancel is captured by copy because it comes from a structured binding. The jthread joins on
  // leaving the test, after the open has returned.
  std::jthread cutter([&, cancel = cancel] {
    EXPECT_TRUE(h.run.AwaitFullInput());
    cancel();
  });
  // Open runs on the test thread and returns only once the cutter's cancel ends its blocked write.
  base::Result<std::shared_ptr<workercore::Session>> opened = h.factory->Open(ctx, h.turn);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().message(), "claude stream: stdin: context canceled");
}

TEST(ClaudeSessionTest, SetupFailuresAreRejectedOnlyBeforeAnythingRan) {
  ClaudeHarness h(turns(json::array()));
  testsupport::TempDir empty;
  std::string path = std::getenv("PATH");
  // An empty Config names no claude executable, so the factory has to find claude on PATH. PATH
  // then points at an empty directory.
  h.factory = std::make_unique<Factory>(New(Config{}));
  setenv("PATH", empty.path().c_str(), 1);
  base::Result<std::shared_ptr<workercore::Session>> missing =
      h.factory->Open(base::Context::Background(), h.turn);
  // PATH is restored before any assertion, so a failing ASSERT cannot return early and leave the
  // rest of the process with the empty PATH.
  setenv("PATH", path.c_str(), 1);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), workercore::ErrAgentSetupRejected));
  EXPECT_EQ(missing.error().message(),
            "claude stream: invalid options: executable is not installed\n"
            "agent setup rejected before native start");

  // Naming a path that does not exist passes the setup check and fails only when the process
  // starts. So it is not reported as a setup rejection.
  Config config;
  config.Executables["claude"] = (empty.path() / "no-such-claude").string();
  h.factory = std::make_unique<Factory>(New(config));
  base::Result<std::shared_ptr<workercore::Session>> absent =
      h.factory->Open(base::Context::Background(), h.turn);
  ASSERT_FALSE(absent.has_value());
  EXPECT_FALSE(base::Is(absent.error(), workercore::ErrAgentSetupRejected))
      << absent.error().message();
  EXPECT_TRUE(absent.error().message().starts_with("nativeproc: invalid start request: start:"))
      << absent.error().message();
}

TEST(FactoryTest, DispatchesOnTheTrimmedLowerCasedTool) {
  Factory factory = New(Config{});
  workercore::Turn turn;
  // The unsupported-tool message quotes the tool as given, spaces and capitals included. Dispatch
  // itself uses the trimmed, lower-cased form.
  turn.Tool = " Gemini ";
  base::Result<std::shared_ptr<workercore::Session>> unknown =
      factory.Open(base::Context::Background(), turn);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "unsupported agent tool \" Gemini \"");
  // The ACP tools reach their adapters, which find no program of that name here.
  testsupport::TempDir empty;
  testsupport::ScopedEnv env;
  env.Set("PATH", empty.path().string());
  // Each ACP tool reaches its adapter, whose message names the trimmed, lower-cased tool. "
  // Copilot" becomes "copilot".
  for (const char* tool : {"grok", "devin", " Copilot", "opencode"}) {
    SCOPED_TRACE(tool);
    turn.Tool = tool;
    base::Result<std::shared_ptr<workercore::Session>> acp =
        factory.Open(base::Context::Background(), turn);
    ASSERT_FALSE(acp.has_value());
    EXPECT_EQ(acp.error().message(), base::LowerASCII(base::TrimSpace(tool)) +
                                         " acp: executable is not installed\n"
                                         "agent setup rejected before native start");
    EXPECT_TRUE(base::Is(acp.error(), workercore::ErrAgentSetupRejected));
  }
}

TEST(FactoryTest, OpensCodexWithTheFactorysCommandAndEnvironment) {
  // Builds a scripted reply whose result is the given JSON. The fake-codex scenario answers
  // thread/start with thread t1 and turn/start with turn u1.
  auto respondWith = [](json result) { return json{{"respond", {{"result", std::move(result)}}}}; };
  testsupport::FakeAgentRun run(
      "FAKE_CODEX",
      {{"methods",
        {{"thread/start", json::array({json::array({respondWith({{"thread", {{"id", "t1"}}}})})})},
         {"turn/start", json::array({json::array({respondWith({{"turn", {{"id", "u1"}}}})})})}}}});
  Config config;
  config.CodexCommand = {testsupport::FakeAgentProgram("fake-codex").string(), "app-server"};
  config.Environment = run.Environment();
  config.Environment->push_back("QUORBEL_TOKEN=account-secret");
  Factory factory = New(config);
  workercore::Turn turn;
  turn.Tool = " Codex";
  turn.Directory = run.Dir().string();
  turn.Prompt = "hello";
  base::Result<std::shared_ptr<workercore::Session>> session =
      factory.Open(base::Context::Background(), turn);
  ASSERT_TRUE(session.has_value()) << session.error().message();
  // For codex the opening prompt's receipt is the turn ID from turn/start's reply, u1, not a
  // counted request ID as for claude.
  EXPECT_EQ(initialReceipt(**session), "u1");
  // As with claude, the factory's QUORBEL_TOKEN is kept out of the agent's environment.
  EXPECT_FALSE(run.Log().at(0)["env"].contains("QUORBEL_TOKEN"));
  EXPECT_EQ((*session)->Close().message(), "");
}

}  // namespace
}  // namespace nativeagent
