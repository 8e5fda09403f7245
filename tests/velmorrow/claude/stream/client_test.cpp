// The claude stream client against the scenario-driven fake-claude: echoes,
// results, failures of the connection and of single turns, interrupts and limits.
#include "velmorrow/claude/stream/client.h"

#include <sys/stat.h>

#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "base/concurrency/chan.h"
#include "support/fake_agent_programs.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "velmorrow/claude/stream/errors.h"

namespace velmorrow::claude::stream {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A client running fake-claude with one scenario.
struct Harness {
  // Whatever Options the caller passes, Executable, Environment and StopGrace are replaced here,
  // so a case can vary only the others, such as ResumeSessionID. Start runs in the constructor, so
  // every client is live before its first BeginPrompt.
  explicit Harness(const json& scenario, Options options = {}) : run("FAKE_CLAUDE", scenario) {
    options.Executable = testsupport::FakeAgentProgram("fake-claude").string();
    options.Environment = run.Environment();
    options.StopGrace = 500ms;
    base::Result<std::unique_ptr<Client>> built = Client::New(std::move(options));
    EXPECT_TRUE(built.has_value()) << built.error().message();
    client = std::move(*built);
    EXPECT_EQ(client->Start(base::Context::Background()).message(), "");
  }
  std::shared_ptr<Pending> send(const std::string& prompt) {
    base::Result<std::shared_ptr<Pending>> pending =
        client->BeginPrompt(base::Context::Background(), prompt);
    EXPECT_TRUE(pending.has_value()) << pending.error().message();
    // A failed BeginPrompt has already failed the test; the null it returns then goes to Await,
    // which refuses a null pending prompt rather than waiting.
    return pending ? *pending : nullptr;
  }
  base::Result<Receipt> await(const std::shared_ptr<Pending>& pending) {
    return client->Await(base::Context::Background(), pending);
  }
  // Stderr has its own pipe and reader, so nothing orders it against the stdout lines:
  // wait until the client holds what the agent wrote.
  bool stderrEndsWith(std::string_view suffix) {
    // A 10-second bound against a hung test; the 1 ms sleep keeps polling StderrTail until the
    // suffix shows.
    auto giveUp = std::chrono::steady_clock::now() + 10s;
    while (!client->StderrTail().ends_with(suffix)) {
      if (std::chrono::steady_clock::now() > giveUp) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // The agent's process id, from the record its start writes; 0 when none came in time.
  testsupport::FakeAgentRun run;
  std::unique_ptr<Client> client;
};

// Adds "result" to `extra`: result("ok", {{"stop_reason", "max_tokens"}}) gives the step
// {"result": "ok", "stop_reason": "max_tokens"}.
json result(std::string text, json extra = json::object()) {
  extra["result"] = std::move(text);
  return extra;
}

TEST(ClientTest, FirstPromptCarriesTheResumeIDOrNone) {
  // An empty resume id gives a scenario whose session is "s-1", while "r-1" gives one whose
  // session is the resumed id itself. Either way, the first input frame must carry exactly that
  // resume id as its session_id, the empty one included.
  for (const char* resume : {"", "r-1"}) {
    SCOPED_TRACE(resume);
    Options options;
    options.ResumeSessionID = resume;
    Harness h(json{{"session_id", *resume ? resume : "s-1"}}, options);
    base::Result<Receipt> receipt = h.await(h.send("hello"));
    ASSERT_TRUE(receipt.has_value()) << receipt.error().message();
    // A client's first prompt is request 1.
    EXPECT_EQ(receipt->RequestID, 1);
    EXPECT_EQ(json::parse(h.run.Inputs().at(0))["session_id"], resume);
    EXPECT_EQ(h.client->Close().message(), "");
  }
}

TEST(ClientTest, TwoEchoedPromptsCompleteWithOneResult) {
  // One turn takes both prompts: the two echo steps echo them in turn, then one assistant line and
  // one result answer both.
  Harness h(json{{"session_id", "s-1"},
                 {"turns", json::array({json::array({{{"echo", true}},
                                                     {{"echo_next", true}},
                                                     {{"assistant", "both"}},
                                                     result("both done")})})}});
  std::shared_ptr<Pending> first = h.send("one");
  std::shared_ptr<Pending> second = h.send("two");
  base::Result<Receipt> a = h.await(first);
  base::Result<Receipt> b = h.await(second);
  ASSERT_TRUE(a.has_value()) << a.error().message();
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_EQ(a->RequestID, 1);
  EXPECT_EQ(b->RequestID, 2);
  EXPECT_EQ(a->Result, b->Result);
  EXPECT_EQ(json::parse(a->Result)["result"], "both done");
  EXPECT_EQ(a->StopReason, "end_turn");
  EXPECT_EQ(a->SessionID, "s-1");
  // The first prompt saw both echoes; the second only its own and what followed.
  EXPECT_EQ(a->Lines, 4u);
  EXPECT_EQ(b->Lines, 3u);
  EXPECT_EQ(h.client->Close().message(), "");
}

// The agent's echo of input: a user line flagged as a replay, with `content` as the
// message's content.
json replayedContent(const json& content) {
  // An emit step whose user line carries isReplay true, which a tool's result line (toolResult
  // below) lacks.
  return {{"emit",
           {{"type", "user"},
            {"session_id", "s-1"},
            {"message", {{"role", "user"}, {"content", content}}},
            {"isReplay", true}}}};
}
// One text block per element of `blocks`: the agent replays the inputs a turn took
// together a block each, a line feed added to each but the last.
json replayed(const std::vector<std::string>& blocks) {
  json content = json::array();
  // Texts go in as given, so callers write the line feeds themselves, as in {"fix\n", "fix it"}.
  for (const std::string& text : blocks) content.push_back({{"type", "text"}, {"text", text}});
  return replayedContent(content);
}
json replayed(const char* text) { return replayed(std::vector<std::string>{text}); }
// A tool's result, which the agent also writes as a user line.
json toolResult() {
  return {{"emit",
           {{"type", "user"},
            {"session_id", "s-1"},
            {"message",
             {{"role", "user"},
              {"content", json::array({{{"type", "tool_result"},
                                        {"tool_use_id", "tool-1"},
                                        {"content", "fix it"}}})}}}}}};
}
// The result that ends turn `turn`: answered(2) gives the result "ANSWER-2".
json answered(int turn) { return result("ANSWER-" + std::to_string(turn)); }

// One row of the replay table: the test pairs each prompt with a turn through the replays the
// agent writes between results.
struct ReplayCase {
  const char* name;
  std::vector<std::string> prompts;  // Sent in this order before the agent writes.
  json lines;                        // What the agent writes once it read them all.
  std::vector<std::string> want;     // The answer each prompt gets, in order.
};

// A merged replay answers every prompt it holds with a single result. In
// MergedPromptsAsTextBlocks, "fix" and "fix it" are replayed as the blocks "fix\n" and "fix it",
// so both get ANSWER-2 and no third result is written. AResultBeforeAnyReplayEndsTheOldestsTurn
// shows that a result with no replay still ends the oldest prompt, and
// AReplayOfAnotherTextStillTakesTheOldest shows that "start " is taken by the replay "start"
// although the texts differ.
const ReplayCase kReplayCases[] = {
    {"ContainedTextsWaitForTheirOwnTurn",
     {"start", "fix it", "fix"},
     json::array({replayed("start"), answered(1), replayed("fix it"), answered(2), replayed("fix"),
                  answered(3)}),
     {"ANSWER-1", "ANSWER-2", "ANSWER-3"}},
    {"IdenticalTextsEachTakeOneReplay",
     {"go", "go"},
     json::array({replayed("go"), answered(1), replayed("go"), answered(2)}),
     {"ANSWER-1", "ANSWER-2"}},
    {"MergedPromptsAsTextBlocks",
     {"start", "fix", "fix it"},
     json::array({replayed("start"), answered(1), replayed({"fix\n", "fix it"}), answered(2)}),
     {"ANSWER-1", "ANSWER-2", "ANSWER-2"}},
    {"MergedPromptsAsOneText",
     {"start", "fix", "fix it"},
     json::array({replayed("start"), answered(1), replayedContent("fix\nfix it"), answered(2)}),
     {"ANSWER-1", "ANSWER-2", "ANSWER-2"}},
    {"MergedPromptsEndingInALineFeed",
     {"start", "fix\n", "", "fix"},
     json::array({replayed("start"), answered(1), replayed({"fix\n\n", "\n", "fix"}), answered(2)}),
     {"ANSWER-1", "ANSWER-2", "ANSWER-2", "ANSWER-2"}},
    {"APromptWithALineFeedAlone",
     {"start", "fix\nit", "fix"},
     json::array({replayed("start"), answered(1), replayed("fix\nit"), answered(2), replayed("fix"),
                  answered(3)}),
     {"ANSWER-1", "ANSWER-2", "ANSWER-3"}},
    {"APromptWithALineFeedMergedWithTheNext",
     {"start", "fix\nit", "now"},
     json::array({replayed("start"), answered(1), replayed({"fix\nit\n", "now"}), answered(2)}),
     {"ANSWER-1", "ANSWER-2", "ANSWER-2"}},
    {"AToolResultTakesNoPrompt",
     {"start", "fix it"},
     json::array({replayed("start"), toolResult(), answered(1), replayed("fix it"), answered(2)}),
     {"ANSWER-1", "ANSWER-2"}},
    {"AResultBeforeAnyReplayEndsTheOldestsTurn",
     {"start", "fix it"},
     json::array({answered(1), replayed("fix it"), answered(2)}),
     {"ANSWER-1", "ANSWER-2"}},
    {"AReplayOfAnotherTextStillTakesTheOldest",
     {"start ", "fix it"},
     json::array({replayed("start"), answered(1), replayed("fix it"), answered(2)}),
     {"ANSWER-1", "ANSWER-2"}},
};

class ReplayTest : public testing::TestWithParam<ReplayCase> {};

TEST_P(ReplayTest, EachPromptIsAnsweredByTheTurnThatReplayedIt) {
  const ReplayCase& c = GetParam();
  // With the frame the turn starts on, reading size() - 1 more frames lets the fake hold every
  // prompt before it writes any of c.lines.
  json steps = json::array({{{"read_frames", c.prompts.size() - 1}}});
  for (const json& line : c.lines) steps.push_back(line);
  // Its exit fails the prompts no result answered, after the results it wrote.
  steps.push_back({{"exit", 0}});
  Harness h(json{{"session_id", "s-1"}, {"turns", json::array({steps})}});
  std::vector<std::shared_ptr<Pending>> sent;
  // Every prompt is written before any await, so the replays decide how prompts and answers pair
  // up, not the order of the awaits.
  for (const std::string& prompt : c.prompts) sent.push_back(h.send(prompt));
  std::vector<std::string> answers;
  for (const std::shared_ptr<Pending>& pending : sent) {
    base::Result<Receipt> receipt = h.await(pending);
    // A failed receipt becomes an "unanswered: <error>" entry, so a mismatch shows in one
    // comparison which prompt went unanswered and why.
    answers.push_back(receipt ? json::parse(receipt->Result)["result"].get<std::string>()
                              : "unanswered: " + receipt.error().message());
  }
  EXPECT_EQ(answers, c.want);
  EXPECT_EQ(h.client->Close().message(), "");
}

// Names each instance after its row, as in
// Table/ReplayTest.EachPromptIsAnsweredByTheTurnThatReplayedIt/MergedPromptsAsOneText.
INSTANTIATE_TEST_SUITE_P(Table, ReplayTest, testing::ValuesIn(kReplayCases),
                         [](const auto& row) { return std::string(row.param.name); });

// wantErr is read only when wantStopReason is null.
struct ResultCase {
  const char* name;
  json line;
  const char* wantStopReason;  // Null: the prompt fails.
  const char* wantErr;
};

TEST(ClientTest, ResultLinesDecideTheAnswer) {
  // With no stop_reason the answer reads "end_turn", an explicit stop_reason wins, and
  // terminal_reason aborted_streaming reads as "interrupted". is_error fails the turn even when
  // there is a result text; api_error_status 401 is added as "(status 401)" while 4010 is left
  // out; and a failing subtype is named in place of the result text.
  const ResultCase cases[] = {
      {"Success", result("ok"), "end_turn", ""},
      {"StopReasonWins", result("ok", {{"stop_reason", "max_tokens"}}), "max_tokens", ""},
      {"Aborted", result("", {{"terminal_reason", "aborted_streaming"}}), "interrupted", ""},
      {"SuccessButError", result("no", {{"is_error", true}}), nullptr,
       "claude stream: turn failed: no"},
      {"RefusedKey", result("Invalid API key", {{"is_error", true}, {"api_error_status", 401}}),
       nullptr, "claude stream: turn failed: Invalid API key (status 401)"},
      {"StatusOutOfRange", result("no", {{"is_error", true}, {"api_error_status", 4010}}), nullptr,
       "claude stream: turn failed: no"},
      {"FailedSubtype", result("no", {{"subtype", "error_max_turns"}}), nullptr,
       "claude stream: turn failed: error_max_turns"},
  };
  for (const ResultCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A first turn leaves "oops" on stderr: the failing turn's report must carry it.
    Harness h(
        json{{"turns",
              json::array({json::array({{{"stderr", "oops"}}, {{"echo", true}}, result("warm")}),
                           json::array({{{"echo", true}}, c.line})})}});
    ASSERT_TRUE(h.await(h.send("warm")).has_value());
    // Without this wait, the failing turn's report could be taken before "oops" reaches the
    // client.
    ASSERT_TRUE(h.stderrEndsWith("oops"));
    base::Result<Receipt> receipt = h.await(h.send("go"));
    if (c.wantStopReason != nullptr) {
      ASSERT_TRUE(receipt.has_value()) << receipt.error().message();
      EXPECT_EQ(receipt->StopReason, c.wantStopReason);
    } else {
      ASSERT_FALSE(receipt.has_value());
      EXPECT_EQ(receipt.error().message(), c.wantErr);
      // The error is a TurnError that carries the raw result line and the stderr tail, and it also
      // matches ErrTurnFailed.
      const auto* turn = base::As<TurnError>(receipt.error());
      ASSERT_NE(turn, nullptr);
      EXPECT_TRUE(base::Is(receipt.error(), ErrTurnFailed));
      EXPECT_EQ(json::parse(turn->Result)["result"], c.line["result"]);
      EXPECT_EQ(turn->Stderr, "oops");
      // Only that prompt failed: the connection goes on.
      EXPECT_TRUE(h.await(h.send("again")).has_value());
    }
    EXPECT_EQ(h.client->Close().message(), "");
  }
}

// The agent retries a refused key for minutes before its result says so; its first
// notice of it fails the turn, and every later prompt. Other retries are waited out.
TEST(ClientTest, ARetryNoticeOfRefusedCredentialsFailsTheTurnAtOnce) {
  // An api_retry system notice with `error`'s members merged over its own, wrapped as an emit
  // step.
  auto retry = [](json error) {
    json notice = {{"type", "system"},
                   {"subtype", "api_retry"},
                   {"attempt", 1},
                   {"max_retries", 10},
                   {"session_id", "fake-session"}};
    notice.update(error);
    return json{{"emit", notice}};
  };
  struct Case {
    const char* name;
    json notice;
    const char* wantErr;  // Empty: the turn ends with its result.
  };
  // A 401 alone is reported as authentication_failed, and authentication_failed without a status
  // drops the "(status ...)" part; a 529 overloaded retry fails nothing.
  const Case cases[] = {
      {"Refused", retry({{"error_status", 401}, {"error", "authentication_failed"}}),
       "claude stream: turn failed: authentication_failed (status 401)"},
      {"RefusedWithoutStatus", retry({{"error", "authentication_failed"}}),
       "claude stream: turn failed: authentication_failed"},
      {"Unauthorized", retry({{"error_status", 401}}),
       "claude stream: turn failed: authentication_failed (status 401)"},
      {"Overloaded", retry({{"error_status", 529}, {"error", "overloaded"}}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // As the real agent does, the notices come before the prompt's echo.
    json steps = json::array({c.notice});
    // Failing cases hang after the notice, so only the notice can end the turn; the overloaded
    // case goes on to its echo and a result.
    if (*c.wantErr != '\0') {
      steps.push_back({{"hang", true}});
    } else {
      steps.push_back({{"echo", true}});
      steps.push_back(result("ok"));
    }
    Harness h(json{{"turns", json::array({steps})}});
    base::Result<Receipt> receipt = h.await(h.send("go"));
    if (*c.wantErr == '\0') {
      EXPECT_TRUE(receipt.has_value()) << receipt.error().message();
    } else {
      ASSERT_FALSE(receipt.has_value());
      EXPECT_EQ(receipt.error().message(), c.wantErr);
      EXPECT_TRUE(base::Is(receipt.error(), ErrTurnFailed));
      // The failure sticks: a later prompt is refused at BeginPrompt with the same message.
      base::Result<std::shared_ptr<Pending>> later =
          h.client->BeginPrompt(base::Context::Background(), "again");
      ASSERT_FALSE(later.has_value());
      EXPECT_EQ(later.error().message(), c.wantErr);
    }
    EXPECT_EQ(h.client->Close().message(), "");
  }
}

TEST(ClientTest, AResultBeforeAnySessionIDFailsOnlyThosePrompts) {
  // An empty session_id leaves the first turn with no session before its result. The second turn
  // switches to "s-2" before its echo, so only the first prompt fails and the second receipt names
  // s-2.
  Harness h(json{
      {"session_id", ""},
      {"turns",
       json::array({json::array({{{"echo", true}}, result("x")}),
                    json::array({{{"switch_session", "s-2"}}, {{"echo", true}}, result("y")})})}});
  base::Result<Receipt> first = h.await(h.send("one"));
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message(),
            "claude stream: protocol violation: result arrived before session initialization");
  base::Result<Receipt> second = h.await(h.send("two"));
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(second->SessionID, "s-2");
  EXPECT_EQ(h.client->Close().message(), "");
}

struct ConnectionCase {
  const char* name;
  json steps;
  const char* wantErr;
  // Null for a failure that is checked by its message alone, as in the Exit row.
  base::Error wantIs;
};

TEST(ClientTest, ConnectionFailuresFailEveryPromptAndStay) {
  // Overlong writes one line of 5 << 20 bytes (5 MiB) and then hangs, so only the client's line
  // limit can fail it. UnterminatedLast writes a line with no line feed and exits 0, so the
  // missing terminator is what fails.
  const ConnectionCase cases[] = {
      {"SessionSwitch",
       json::array({{{"echo", true}}, {{"switch_session", "other"}}, {{"assistant", "x"}}}),
       "claude stream: session ID mismatch: expected fake-session received other",
       ErrSessionMismatch},
      {"MalformedLine", json::array({{{"echo", true}}, {{"raw", "{not json\n"}}}),
       "claude stream: protocol violation: malformed JSON", ErrProtocolViolation},
      {"MissingType", json::array({{{"echo", true}}, {{"emit", {{"session_id", "x"}}}}}),
       "claude stream: protocol violation: missing event type", ErrProtocolViolation},
      {"UnterminatedLast",
       json::array({{{"echo", true}}, {{"raw", "{\"type\":\"x\"}"}}, {{"exit", 0}}}),
       "claude stream: protocol violation: unterminated JSON", ErrProtocolViolation},
      {"Exit", json::array({{{"echo", true}}, {{"exit", 3}}}),
       "claude stream: process exited 3: exit status 3", nullptr},
      {"Overlong", json::array({{{"echo", true}}, {{"overlong", 5 << 20}}, {{"hang", true}}}),
       "claude stream: protocol violation", ErrProtocolViolation},
  };
  for (const ConnectionCase& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(json{{"turns", json::array({c.steps})}});
    base::Result<Receipt> receipt = h.await(h.send("go"));
    ASSERT_FALSE(receipt.has_value());
    EXPECT_EQ(receipt.error().message(), c.wantErr);
    // Rows whose wantIs is null check the message alone.
    if (c.wantIs) {
      EXPECT_TRUE(base::Is(receipt.error(), c.wantIs));
    }
    // Later prompts get the first failure.
    base::Result<std::shared_ptr<Pending>> later =
        h.client->BeginPrompt(base::Context::Background(), "later");
    // The failure may show at BeginPrompt or only at Await; either way it must carry the first
    // failure's message.
    if (later) {
      EXPECT_EQ(h.await(*later).error().message(), c.wantErr);
    } else {
      EXPECT_EQ(later.error().message(), c.wantErr);
    }
    EXPECT_EQ(h.client->Close().message(), "");
  }
}

TEST(ClientTest, AnOverlongLineStopsTheAgent) {
  Harness h(json{{"turns", json::array({json::array(
                               {{{"echo", true}}, {{"overlong", 5 << 20}}, {{"hang", true}}})})}});
  EXPECT_FALSE(h.await(h.send("go")).has_value());
  // The agent hangs, so only the stop can have ended it.
  EXPECT_TRUE(h.client->Done().WaitUntil(std::chrono::steady_clock::now() + 30s));
  EXPECT_EQ(h.client->Close().message(), "");
}

TEST(ClientTest, CancelInterruptsOnceAndTheTurnEndsWithItsResult) {
  // What the fake writes when it is interrupted: a system line tagged interrupt_seen, then a
  // result with terminal_reason aborted_streaming, which the receipt reads as "interrupted".
  Harness h(json{
      {"on_interrupt", json::array({{{"emit", {{"type", "system"}, {"subtype", "interrupt_seen"}}}},
                                    result("", {{"terminal_reason", "aborted_streaming"}})})},
      {"turns", json::array({json::array({{{"echo", true}}, {{"hang", true}}})})}});
  // Nothing pending: nothing to interrupt.
  EXPECT_TRUE(base::Is(h.client->Cancel(), internal::prompts::ErrNoPromptRunning));
  std::shared_ptr<Pending> pending = h.send("go");
  // Once the prompt is echoed the fake has its interrupt handler and hangs.
  for (;;) {
    base::Result<std::optional<Event>> event =
        h.client->Events()->Recv(base::Context::Background());
    ASSERT_TRUE(event.has_value() && event->has_value());
    // Events before the echo are passed over, and the loop ends on the first user event.
    if ((*event)->Type == "user") break;
  }
  EXPECT_EQ(h.client->Cancel().message(), "");
  EXPECT_EQ(h.client->Cancel().message(), "");  // Already outstanding.
  base::Result<Receipt> receipt = h.await(pending);
  ASSERT_TRUE(receipt.has_value()) << receipt.error().message();
  EXPECT_EQ(receipt->StopReason, "interrupted");
  int interrupts = 0;
  // Counts interrupt_seen in what the fake wrote; a count of 1 shows the second Cancel sent no
  // second interrupt.
  for (const json& record : h.run.Log())
    interrupts += record.value("output", "").find("interrupt_seen") != std::string::npos;
  EXPECT_EQ(interrupts, 1);
  EXPECT_EQ(h.client->Close().message(), "");
}

// The agent answered every prompt before the cancel: it interrupts nothing and says so,
// as the turn ended by itself.
TEST(ClientTest, ACancelAfterEveryResultInterruptsNothing) {
  // An empty scenario still has to answer a prompt, as the await below requires.
  Harness h(json::object());
  ASSERT_TRUE(h.await(h.send("go")).has_value());
  EXPECT_TRUE(base::Is(h.client->Cancel(), internal::prompts::ErrNoPromptRunning));
  // No log record of a received INT, so the cancel sent no interrupt.
  for (const json& record : h.run.Log()) EXPECT_NE(record.value("signal", ""), "INT");
  EXPECT_EQ(h.client->Close().message(), "");
}

// A stuck agent stops reading its input in the middle of a prompt: an interrupt could
// never end that turn, so the cancel says so at once and the close cuts the write.
TEST(ClientTest, ACancelBehindAWriteTheAgentNeverReadsFailsAtOnce) {
  testsupport::TempDir sync;
  const std::string began = (sync.path() / "began").string();
  // The fake notifies through this FIFO after it has read one byte of the next prompt;
  // ReadFileText below waits until then.
  ASSERT_EQ(::mkfifo(began.c_str(), 0600), 0);
  Harness h(json{{"on_interrupt", "ignore"},
                 {"turns", json::array({json::array({{{"echo", true}},
                                                     result("done"),
                                                     {{"read_bytes", 1}},
                                                     {{"notify", began}},
                                                     {{"hang", true}}})})}});
  ASSERT_TRUE(h.await(h.send("first")).has_value());
  // Room for one value, so the writer's TrySend never blocks.
  auto written = base::MakeChan<base::Error>(1);
  std::thread writer([&] {
    // 300 KiB is more than a Linux pipe holds by default, so the write is still blocked after the
    // fake stops reading at one byte.
    base::Result<std::shared_ptr<Pending>> big =
        h.client->BeginPrompt(base::Context::Background(), std::string(300 << 10, 'x'));
    (void)written->TrySend(big ? base::New("the write went through") : big.error());
  });
  EXPECT_EQ(testsupport::ReadFileText(began), "done\n");  // The write began.
  base::Error cancelled = h.client->Cancel();
  EXPECT_TRUE(base::Is(cancelled, ErrInputBlocked)) << cancelled.message();
  // Close has to come before join: it is what ends the blocked write, and until then the writer
  // thread cannot return.
  EXPECT_EQ(h.client->Close().message(), "");
  writer.join();
  base::Result<std::optional<base::Error>> write = written->TryRecv();
  ASSERT_TRUE(write && *write);
  EXPECT_EQ((**write).message(), "claude stream: stdin: context canceled");
}

TEST(ClientTest, AnAwaitWhoseContextEndsStopsTheAgent) {
  Harness h(json{{"turns", json::array({json::array(
                               {{{"echo", true}}, {{"echo_next", true}}, {{"hang", true}}})})}});
  std::shared_ptr<Pending> first = h.send("one");
  std::shared_ptr<Pending> second = h.send("two");
  // A context that is already cancelled before the await.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  base::Result<Receipt> receipt = h.client->Await(ctx, first);
  EXPECT_TRUE(base::Is(receipt.error(), base::ErrCanceled));
  // Stopping the agent fails every prompt still pending, so the second prompt gets the
  // cancellation too, although its own context never ended.
  EXPECT_EQ(h.await(second).error().message(), "context canceled");
  EXPECT_EQ(h.client->Close().message(), "");
}

TEST(ClientTest, MisusedPromptsAndClientsAreRefused) {
  Harness h(json::object());
  Harness other(json::object());
  std::shared_ptr<Pending> pending = h.send("go");
  // A client refuses a Pending from another client without using it up, so the owner's await still
  // succeeds once and a second await is refused.
  EXPECT_TRUE(base::Is(other.await(pending).error(), ErrInvalidOptions));
  EXPECT_TRUE(h.await(pending).has_value());
  EXPECT_EQ(h.await(pending).error().message(),
            "claude stream: invalid options: pending prompt is nil, foreign, or already awaited");
  EXPECT_EQ(h.await(nullptr).error().message(),
            "claude stream: invalid options: pending prompt is nil, foreign, or already awaited");
  EXPECT_EQ(h.client->Start(base::Context::Background()).message(),
            "claude stream: invalid options: already started or closed");
  EXPECT_EQ(h.client->Close().message(), "");
  EXPECT_EQ(h.client->Close().message(), "");

  Options options;
  // Never started, so /bin/true never runs; Close still succeeds and leaves Done fired.
  options.Executable = "/bin/true";
  std::unique_ptr<Client> idle = Client::New(options).value();
  EXPECT_EQ(idle->BeginPrompt(base::Context::Background(), "x").error().message(),
            "claude stream: client is not started");
  EXPECT_EQ(idle->Cancel().message(), "claude stream: client is not started");
  EXPECT_EQ(idle->Close().message(), "");
  EXPECT_TRUE(idle->Done().Fired());
}

TEST(ClientTest, AWriteTheAgentNeverReadsEndsWithItsContext) {
  Harness h(json{{"turns", json::array({json::array({{{"echo", true}}, {{"hang", true}}})})}});
  h.send("first");  // Echoed or not, the fake never reads another byte.
  // Ended only once the write waits for room, which it then does for good.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread cutter([&, cancel = cancel] {
    // Cancels only after AwaitFullInput returns, so the context ends while the 4 MiB write is
    // waiting for room rather than before the write begins.
    EXPECT_TRUE(h.run.AwaitFullInput());
    cancel();
  });
  base::Result<std::shared_ptr<Pending>> big =
      h.client->BeginPrompt(ctx, std::string(4 << 20, 'x'));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message(), "claude stream: stdin: context canceled");
  // The stdin failure stays, so later prompts get the same error.
  base::Result<std::shared_ptr<Pending>> later =
      h.client->BeginPrompt(base::Context::Background(), "x");
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().message(), "claude stream: stdin: context canceled");
  EXPECT_EQ(h.client->Close().message(), "");
}

// The agent's output comes faster than the lines are read: the reader waits for room
// and no line is lost: the receipt counts every one.
TEST(ClientTest, AHundredThousandLinesInOneWriteAreAllRead) {
  constexpr int kLines = 100000;
  // A hundred thousand assistant lines come from one step, so the receipt counts 100002 lines with
  // the echo and the result.
  Harness h(json{{"turns", json::array({json::array({{{"echo", true}},
                                                     {{"assistant", "line"}, {"times", kLines}},
                                                     result("ok")})})}});
  base::Result<Receipt> receipt = h.await(h.send("go"));
  ASSERT_TRUE(receipt.has_value()) << receipt.error().message();
  EXPECT_EQ(receipt->Lines, std::uint64_t{kLines} + 2);  // The echo, the lines, the result.
  EXPECT_EQ(h.client->Close().message(), "");
}

TEST(ClientTest, StderrKeepsItsLast32KiB) {
  // 4096 writes of 16 bytes make 65536 bytes, and "END" brings the total to 65539; the tail keeps
  // the last 32768, which end in "...cdefEND".
  Harness h(
      json{{"turns", json::array({json::array({{{"stderr", "0123456789abcdef"}, {"times", 4096}},
                                               {{"stderr", "END"}},
                                               {{"echo", true}},
                                               result("ok")})})}});
  EXPECT_TRUE(h.await(h.send("go")).has_value());
  ASSERT_TRUE(h.stderrEndsWith("END"));
  std::string tail = h.client->StderrTail();
  EXPECT_EQ(tail.size(), 32768u);
  EXPECT_TRUE(tail.ends_with("cdefEND"));
  EXPECT_EQ(h.client->Close().message(), "");
}

}  // namespace
}  // namespace velmorrow::claude::stream
