// The Codex session against the fake codex app-server: a whole turn, prewarm,
// steering, stopping, and the ways a session ends.
#include "nativeagent/codex_session.h"

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/concurrency/chan.h"
#include "base/concurrency/context.h"
#include "nativeagent/result_waiters.h"
#include "support/fake_agent_programs.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "velmorrow/codex/appserver/types.h"
#include "velmorrow/internal/lines/bounded_text.h"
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

// Only a way out of a hung test: a turn that streams 19 MiB takes many seconds to parse
// in a sanitized build on a loaded machine.
constexpr auto kGenerous = 180s;

json answer(json result) { return {{"respond", {{"result", std::move(result)}}}}; }
json notify(std::string method, json params) {
  params["threadId"] = "t1";
  return {{"send", {{"method", std::move(method)}, {"params", std::move(params)}}}};
}
json item(std::string method, json item, std::string turn = "u1") {
  return notify(std::move(method), {{"turnId", turn}, {"item", std::move(item)}});
}
json completed(std::string status, std::string turn = "u1") {
  return notify("turn/completed", {{"turn", {{"id", turn}, {"status", status}}}});
}

// Thread t1; each turn/start call runs the next list of `turns` after answering
// with turn u1.
json conversation(json turns, json extra = json::object()) {
  json starts = json::array();
  for (json& actions : turns) {
    json all = json::array({answer({{"turn", {{"id", "u1"}}}})});
    for (json& action : actions) all.push_back(std::move(action));
    starts.push_back(std::move(all));
  }
  json methods = {
      {"thread/start", json::array({json::array({answer({{"thread", {{"id", "t1"}}}})})})},
      {"turn/start", starts},
  };
  methods.update(extra);
  return {{"methods", methods}};
}

struct SessionHarness {
  explicit SessionHarness(json scenario) : run("FAKE_CODEX", scenario) {
    turn.Tool = "codex";
    turn.Model = "gpt-test";
    turn.ThinkingDepth = "low";
    turn.Directory = run.Dir().string();
    turn.Prompt = "hello";
  }
  ~SessionHarness() {
    if (session) {
      base::Error err = session->Close();
      EXPECT_FALSE(err) << err.message();
    }
  }
  // The session ends when `parent` does.
  base::Result<std::shared_ptr<workercore::Session>> open(const base::Context& parent = ctx()) {
    CodexSetup setup;
    setup.CodexCommand = {testsupport::FakeAgentProgram("fake-codex").string(), "app-server"};
    setup.Environment = run.Variables();
    // A close's bound is only a way out here: on a loaded machine the agent may take
    // longer than the worker's to end.
    setup.CloseTimeout = kGenerous;
    auto opened = openCodex(parent, turn, setup);
    if (opened) session = *opened;
    return opened;
  }
  workercore::Result next() {
    auto result = session->Results()->Recv(ctx());
    EXPECT_TRUE(result && *result) << (result ? "queue closed" : result.error().message());
    return result && *result ? std::move(**result) : workercore::Result{};
  }
  std::vector<json> paramsOf(std::string_view method) const {
    std::vector<json> params;
    for (const std::string& frame : run.Inputs()) {
      json decoded = json::parse(frame);
      if (decoded.value("method", "") == method) params.push_back(decoded["params"]);
    }
    return params;
  }
  static base::Context ctx() {
    return base::WithTimeout(base::Context::Background(), kGenerous).first;
  }
  std::string initialReceipt() {
    auto* capability = dynamic_cast<workercore::initialReceiptSession*>(session.get());
    return capability ? capability->InitialReceipt().ID : "(no capability)";
  }

  testsupport::FakeAgentRun run;
  workercore::Turn turn;
  std::shared_ptr<workercore::Session> session;
};

TEST(CodexSessionTest, AWholeTurnGivesItsEventsAndOneFinalResult) {
  json actions = json::array(
      {item("item/started", {{"type", "command_execution"}, {"id", "c1"}, {"command", "ls"}}),
       item("item/completed", {{"type", "command_execution"},
                               {"id", "c1"},
                               {"exitCode", 0},
                               {"aggregatedOutput", "a\n"}}),
       notify("item/agentMessage/delta", {{"turnId", "u1"}, {"itemId", "m1"}, {"delta", "DIRECT"}}),
       notify("item/agentMessage/delta", {{"turnId", "u1"}, {"itemId", "m1"}, {"delta", "_DONE"}}),
       item("item/completed", {{"type", "agentMessage"}, {"id", "m1"}}),
       {{"send",
         {{"method", "item/completed"},
          {"params",
           {{"threadId", "t2"},
            {"item", {{"type", "agentMessage"}, {"id", "x"}, {"text", "other thread"}}}}}}}},
       item("item/completed", {{"type", "agentMessage"}, {"id", "m2"}, {"text", "!"}}),
       item("item/completed", {{"type", "agentMessage"}, {"id", "m3"}, {"text", ""}}),
       completed("completed")});
  SessionHarness h(conversation(json::array({actions})));
  ASSERT_TRUE(h.open());
  EXPECT_EQ(h.initialReceipt(), "u1");

  workercore::Result call = h.next();
  ASSERT_TRUE(call.Event);
  EXPECT_EQ(call.Event->Type, "tool_call");
  EXPECT_EQ(call.Event->Payload["input"]["value"], "ls");
  workercore::Result result = h.next();
  ASSERT_TRUE(result.Event);
  EXPECT_EQ(result.Event->Type, "tool_result");
  EXPECT_EQ(result.Event->Status, "completed");
  std::vector<std::string> texts;
  for (int i = 0; i < 2; ++i) {
    workercore::Result message = h.next();
    ASSERT_TRUE(message.Event);
    EXPECT_EQ(message.Event->Type, "assistant_message");
    texts.push_back(message.Event->Text);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"DIRECT_DONE", "!"}));
  workercore::Result final = h.next();
  EXPECT_FALSE(final.Event);
  EXPECT_EQ(final.Status, "idle");
  EXPECT_EQ(final.Output, "DIRECT_DONE!");
  EXPECT_TRUE(final.OutputEvented);
  EXPECT_EQ(final.NativeSessionID, "t1");
  EXPECT_EQ(final.ContextRevision, "t1:u1");
  EXPECT_GE(final.AgentTurnDurationMS, 1);

  EXPECT_EQ(h.paramsOf("thread/start").at(0), (json{{"experimentalRawEvents", true},
                                                    {"cwd", h.turn.Directory},
                                                    {"model", "gpt-test"},
                                                    {"approvalPolicy", "never"},
                                                    {"sandbox", "workspace-write"}}));
  json turnStart = h.paramsOf("turn/start").at(0);
  EXPECT_EQ(turnStart["sandboxPolicy"], (json{{"type", "workspaceWrite"}}));
  EXPECT_EQ(turnStart["effort"], "low");
  EXPECT_EQ(turnStart["input"], json::array({{{"type", "text"}, {"text", "hello"}}}));
}

TEST(CodexSessionTest, APrewarmStartsNoTurnUntilTheFirstSend) {
  SessionHarness h(conversation(json::array({json::array({completed("complete")})})));
  h.turn.Prewarm = true;
  h.turn.Dangerous = true;
  ASSERT_TRUE(h.open());
  EXPECT_EQ(h.initialReceipt(), "");
  EXPECT_TRUE(h.paramsOf("turn/start").empty());
  EXPECT_EQ(h.paramsOf("thread/start").at(0)["sandbox"], "danger-full-access");
  auto receipt = h.session->Send(SessionHarness::ctx(), "cmd-1", "go");
  ASSERT_TRUE(receipt) << receipt.error().message();
  EXPECT_EQ(receipt->ID, "u1");
  workercore::Result final = h.next();
  EXPECT_EQ(final.Status, "idle");
  EXPECT_FALSE(final.OutputEvented);
}

TEST(CodexSessionTest, ASendWhileRunningSteersAndReturnsTheMessageItem) {
  json steer =
      json::array({item("item/completed", {{"type", "userMessage"},
                                           {"id", "um-7"},
                                           {"clientId", "{{params.clientUserMessageId}}"}}),
                   answer({{"turnId", "u1"}})});
  SessionHarness h(
      conversation(json::array({json::array()}), {{"turn/steer", json::array({steer})}}));
  ASSERT_TRUE(h.open());
  auto receipt = h.session->Send(SessionHarness::ctx(), "cmd-2", "more");
  ASSERT_TRUE(receipt) << receipt.error().message();
  EXPECT_EQ(receipt->ID, "um-7");
}

TEST(CodexSessionTest, StopWhileIdleEndsTheSession) {
  SessionHarness h(conversation(json::array()));
  h.turn.Prewarm = true;
  ASSERT_TRUE(h.open());
  EXPECT_FALSE(h.session->Stop(SessionHarness::ctx()));
  workercore::Result stopped = h.next();
  EXPECT_EQ(stopped.Status, "stopped");
  EXPECT_EQ(stopped.NativeSessionID, "t1");
  auto late = h.session->Send(SessionHarness::ctx(), "cmd", "x");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "native Codex session is already complete");
}

TEST(CodexSessionTest, StopWhileRunningInterruptsTheTurn) {
  SessionHarness h(conversation(
      json::array({json::array()}),
      {{"turn/interrupt",
        json::array({json::array({answer(json::object()), completed("interrupted")})})}}));
  ASSERT_TRUE(h.open());
  EXPECT_FALSE(h.session->Stop(SessionHarness::ctx()));
  workercore::Result stopped = h.next();
  EXPECT_EQ(stopped.Status, "stopped");
  EXPECT_EQ(stopped.ContextRevision, "t1:u1");
  EXPECT_EQ(h.paramsOf("turn/interrupt").at(0), (json{{"threadId", "t1"}, {"turnId", "u1"}}));
}

TEST(CodexSessionTest, AStopWhoseInterruptIsNeverAnsweredFreesTheSessionWhenItGivesUp) {
  // The first interrupt is not answered; the second answers both, the first one's
  // answer being dropped, and completes the turn.
  json second = json::array({{{"respond_to", "turn/interrupt"}},
                             {{"respond_to", "turn/interrupt"}},
                             completed("interrupted")});
  SessionHarness h(conversation(json::array({json::array()}),
                                {{"turn/interrupt", json::array({json::array(), second})}}));
  ASSERT_TRUE(h.open());
  auto [brief, cancel] = base::Scoped(base::WithTimeout(base::Context::Background(), 200ms));
  base::Error unanswered = h.session->Stop(brief);
  EXPECT_TRUE(base::Is(unanswered, base::ErrDeadlineExceeded)) << unanswered.message();
  // The session takes the next stop, so its first one no longer holds it.
  EXPECT_FALSE(h.session->Stop(SessionHarness::ctx()));
  EXPECT_EQ(h.next().Status, "stopped");
  EXPECT_EQ(h.paramsOf("turn/interrupt").size(), 2u);
}

// A turn whose agent emits a tool call every `everyMs` ms (0: as fast as its output
// is taken), each `padding` longer, until it is interrupted; once `notifyAfter`
// calls went out it writes to the FIFO `busy`.
json busyTurn(int everyMs, const std::string& busy, int notifyAfter, std::size_t padding = 0) {
  json call = item("item/started", {{"type", "commandExecution"},
                                    {"id", "c{{seq}}"},
                                    {"command", "ls" + std::string(padding, 'x')}});
  return json::array({{{"stream",
                        {{"send", call["send"]},
                         {"every_ms", everyMs},
                         {"until", "turn/interrupt"},
                         {"notify_after", notifyAfter},
                         {"notify", busy}}}}});
}

// The agent answers an interrupt and then ends the turn as interrupted, and echoes
// a steered message as item um-7.
json busyConversation(json turn) {
  json interrupt = json::array({json::array({answer(json::object()), completed("interrupted")})});
  json steer =
      json::array({item("item/completed", {{"type", "userMessage"},
                                           {"id", "um-7"},
                                           {"clientId", "{{params.clientUserMessageId}}"}}),
                   answer({{"turnId", "u1"}})});
  return conversation(json::array({std::move(turn)}),
                      {{"turn/interrupt", interrupt}, {"turn/steer", json::array({steer})}});
}

// Reads results up to the turn's last, which it returns.
workercore::Result lastOfTurn(SessionHarness& h) {
  workercore::Result result;
  do {
    result = h.next();
  } while (result.Event);
  return result;
}

// The runtime sends a stop or an input to an agent that works on, without reading
// results meanwhile: the session takes it although its result queue is full, and the
// agent's answer reaches it although it waits behind the agent's output. A busy agent
// has sent eight calls, none read; a flooding one 20 more than the client's event list
// and the session's results hold, calls of some 2 KiB that the pipe alone holds 29 of,
// so the fake gets to write them all however the worker's reads cut its output.
TEST(CodexSessionTest, AnOperationReachesAnAgentWhoseResultsWait) {
  constexpr int kFloodCalls =
      static_cast<int>(velmorrow::codex::appserver::kDefaultMaxQueuedEvents +
                       nativeagent::kSessionResultCapacity + 20);
  struct Case {
    const char* name;
    int everyMs;
    int calls;
    std::size_t padding;
    bool stop;
  };
  const Case cases[] = {
      {"StopBusy", 40, 8, 0, true},
      {"SendBusy", 40, 8, 0, false},
      {"StopFlooding", 0, kFloodCalls, 2048, true},
      {"SendFlooding", 0, kFloodCalls, 2048, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir sync;
    const std::string busy = (sync.path() / "busy").string();
    ASSERT_EQ(::mkfifo(busy.c_str(), 0600), 0);
    SessionHarness h(busyConversation(busyTurn(c.everyMs, busy, c.calls, c.padding)));
    ASSERT_TRUE(h.open());
    EXPECT_EQ(testsupport::ReadFileText(busy), "done\n");
    if (!c.stop) {
      // The agent took the input: the session waits for its answer and echo while
      // it reads on, and does not take them for a failure.
      auto receipt = h.session->Send(SessionHarness::ctx(), "cmd-2", "more");
      ASSERT_TRUE(receipt) << receipt.error().message();
      EXPECT_EQ(receipt->ID, "um-7");
      continue;
    }
    // Without the stop, the agent never ends its turn.
    ASSERT_EQ(h.session->Stop(SessionHarness::ctx()).message(), "");
    EXPECT_EQ(lastOfTurn(h).Status, "stopped");
    EXPECT_EQ(h.paramsOf("turn/interrupt").size(), 1u);
  }
}

// A turn of `calls` tool calls c1, c2, ..., then (with `answer`) the answer and the
// turn's completion; once everything went out it writes to the FIFO `written`.
json finishedTurn(int calls, const std::string& written, bool answer = true) {
  json turn = json::array();
  for (int seq = 1; seq <= calls; ++seq)
    turn.push_back(
        item("item/started",
             {{"type", "commandExecution"}, {"id", "c" + std::to_string(seq)}, {"command", "ls"}}));
  if (answer) {
    turn.push_back(
        item("item/completed", {{"type", "agentMessage"}, {"id", "m1"}, {"text", "ok"}}));
    turn.push_back(completed("completed"));
  }
  turn.push_back({{"notify", written}});
  return turn;
}

// The tool call ids of the results up to the turn's end, which `end` receives.
std::vector<std::string> callsUpToTheEnd(SessionHarness& h, workercore::Result& end) {
  std::vector<std::string> ids;
  for (end = h.next(); end.Event; end = h.next())
    if (end.Event->Type == "tool_call") ids.push_back(end.Event->Payload.value("tool_call_id", ""));
  return ids;
}

std::vector<std::string> callIDs(int calls) {
  std::vector<std::string> ids;
  for (int seq = 1; seq <= calls; ++seq) ids.push_back("c" + std::to_string(seq));
  return ids;
}

// After a confirmed stop the session hands on every event the agent writes up to its
// own end of the turn, in order, however long it goes on writing before it (here with
// pauses in which the session has read everything the agent wrote), then that end.
TEST(CodexSessionTest, AfterAConfirmedStopEverythingUpToTheAgentsEndOfTheTurnComes) {
  testsupport::TempDir sync;
  const std::string busy = (sync.path() / "busy").string();
  ASSERT_EQ(::mkfifo(busy.c_str(), 0600), 0);
  auto late = [](int n) {
    return item(
        "item/started",
        {{"type", "commandExecution"}, {"id", "late" + std::to_string(n)}, {"command", "ls"}});
  };
  json interrupt = json::array({json::array({answer(json::object()),
                                             late(1),
                                             {{"delay_ms", 100}},
                                             late(2),
                                             {{"delay_ms", 100}},
                                             late(3),
                                             completed("interrupted")})});
  SessionHarness h(
      conversation(json::array({busyTurn(5, busy, 50)}), {{"turn/interrupt", interrupt}}));
  ASSERT_TRUE(h.open());
  EXPECT_EQ(testsupport::ReadFileText(busy), "done\n");
  ASSERT_EQ(h.session->Stop(SessionHarness::ctx()).message(), "");
  workercore::Result end;
  std::vector<std::string> ids = callsUpToTheEnd(h, end);
  EXPECT_EQ(end.Status, "stopped");
  ASSERT_GE(ids.size(), 53u);
  std::vector<std::string> want = callIDs(static_cast<int>(ids.size()) - 3);
  for (const char* id : {"late1", "late2", "late3"}) want.emplace_back(id);
  EXPECT_EQ(ids, want);
}

// The agent completed its turn before the stop reached it, and refuses the interrupt
// as codex does: the stop finds nothing to stop, every event of the turn and its end
// still come, and the session takes the next turn.
TEST(CodexSessionTest, AStopThatFindsTheTurnOverLeavesTheTurnItsEndAndTheSession) {
  testsupport::TempDir sync;
  const std::string written = (sync.path() / "written").string();
  ASSERT_EQ(::mkfifo(written.c_str(), 0600), 0);
  json refused = json::array({json::array(
      {{{"respond",
         {{"error", {{"code", -32600}, {"message", "no active turn to interrupt"}}}}}}})});
  SessionHarness h(conversation(json::array({finishedTurn(40, written), json::array()}),
                                {{"turn/interrupt", refused}}));
  ASSERT_TRUE(h.open());
  EXPECT_EQ(testsupport::ReadFileText(written), "done\n");
  base::Error stopped = h.session->Stop(SessionHarness::ctx());
  EXPECT_TRUE(base::Is(stopped, workercore::ErrTurnAlreadyOver)) << stopped.message();
  workercore::Result end;
  EXPECT_EQ(callsUpToTheEnd(h, end), callIDs(40));
  EXPECT_EQ(end.Status, "idle");
  EXPECT_EQ(end.Output, "ok");
  auto next = h.session->Send(SessionHarness::ctx(), "cmd-2", "more");
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->ID, "u1");
}

// A close reads nothing more from the agent, but every event the client had read still
// comes, in order, then the turn ends as stopped and the results end: the runtime's loop
// is never left waiting on a closed session.
TEST(CodexSessionTest, AfterACloseTheEventsAlreadyReadComeAndTheResultsEnd) {
  testsupport::TempDir sync;
  const std::string written = (sync.path() / "written").string();
  ASSERT_EQ(::mkfifo(written.c_str(), 0600), 0);
  json steer =
      json::array({item("item/completed", {{"type", "userMessage"},
                                           {"id", "um-7"},
                                           {"clientId", "{{params.clientUserMessageId}}"}}),
                   answer({{"turnId", "u1"}})});
  SessionHarness h(conversation(json::array({finishedTurn(50, written, /*answer=*/false)}),
                                {{"turn/steer", json::array({steer})}}));
  ASSERT_TRUE(h.open());
  EXPECT_EQ(testsupport::ReadFileText(written), "done\n");
  // Its echo comes after every call on the agent's output: once it is confirmed, the
  // client has read them all.
  ASSERT_TRUE(h.session->Send(SessionHarness::ctx(), "cmd-2", "more"));
  ASSERT_FALSE(h.session->Close());
  workercore::Result end;
  EXPECT_EQ(callsUpToTheEnd(h, end), callIDs(50));
  EXPECT_EQ(end.Status, "stopped");
  auto after = h.session->Results()->Recv(SessionHarness::ctx());
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_FALSE(*after) << "the results did not end";
}

// What the agent wrote before the session's end and the client had not read yet, as
// nobody took its results, still comes, whether a close or the end of the session's
// context ends it: the agent's output is read to its end.
TEST(CodexSessionTest, WhatTheAgentWroteBeforeTheSessionsEndComesToo) {
  for (bool byClose : {true, false}) {
    SCOPED_TRACE(byClose ? "a close" : "the session's context");
    testsupport::TempDir sync;
    const std::string written = (sync.path() / "written").string();
    ASSERT_EQ(::mkfifo(written.c_str(), 0600), 0);
    // More than the client's event list holds, so that its read loop waits for room.
    constexpr int kCalls = 1500;
    SessionHarness h(conversation(json::array({finishedTurn(kCalls, written, /*answer=*/false)})));
    auto [parent, endSession] = base::WithCancel(SessionHarness::ctx());
    ASSERT_TRUE(h.open(parent));
    EXPECT_EQ(testsupport::ReadFileText(written), "done\n");
    if (byClose)
      ASSERT_FALSE(h.session->Close());
    else
      endSession();
    workercore::Result end;
    EXPECT_EQ(callsUpToTheEnd(h, end), callIDs(kCalls));
    EXPECT_EQ(end.Status, "stopped");
  }
}

// An app-server that started the thread but never answers the turn's start fails
// the opening at its step limit, or, when the opening's context has a deadline of its
// own (which replaces the step limit), once that context ends.
TEST(CodexSessionTest, ASilentAppServerFailsTheOpening) {
  json silent = conversation(json::array({json::array()}));
  silent["methods"]["turn/start"] = json::array({json::array()});
  for (bool contextEnds : {false, true}) {
    SCOPED_TRACE(contextEnds ? "ContextEnds" : "StepLimit");
    SessionHarness h(silent);
    CodexSetup setup;
    setup.CodexCommand = {testsupport::FakeAgentProgram("fake-codex").string(), "app-server"};
    setup.Environment = h.run.Variables();
    // The steps before the turn's start have the same limit, so it must outlast the fake
    // agent's start on a loaded machine (one took over 3 s).
    setup.StepTimeout = contextEnds ? std::chrono::nanoseconds(kGenerous) : 15s;
    auto [ctx, cancel] = contextEnds ? base::WithTimeout(base::Context::Background(), 1h)
                                     : base::WithCancel(base::Context::Background());
    // Ended once the turn's start reached the agent, however long the steps before took.
    std::jthread cutter([&h, contextEnds, cancel = cancel] {
      if (!contextEnds) return;
      for (auto giveUp = std::chrono::steady_clock::now() + 30s;
           h.paramsOf("turn/start").empty() && std::chrono::steady_clock::now() < giveUp;)
        std::this_thread::sleep_for(1ms);
      cancel();
    });
    auto opened = openCodex(ctx, h.turn, setup);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(),
              std::string("codex app-server: recovery required: response_timeout_outcome_unknown: "
                          "turn/start: context ") +
                  (contextEnds ? "canceled" : "deadline exceeded"));
    EXPECT_EQ(h.paramsOf("turn/start").size(), 1u);
    cancel();
  }
}

// The deadline leaves the slow start of a loaded machine room to open.
TEST(CodexSessionTest, TheOpeningsDeadlineBoundsOnlyTheOpening) {
  SessionHarness h(conversation(json::array()));
  h.turn.Prewarm = true;
  CodexSetup setup;
  setup.CodexCommand = {testsupport::FakeAgentProgram("fake-codex").string(), "app-server"};
  setup.Environment = h.run.Variables();
  auto [ctx, cancel] = base::Scoped(base::WithTimeout(base::Context::Background(), 8s));
  auto opened = openCodex(ctx, h.turn, setup);
  ASSERT_TRUE(opened) << opened.error().message();
  h.session = *opened;
  ctx.Done().Wait();
  EXPECT_EQ(h.session->Stop(SessionHarness::ctx()).message(), "");
  EXPECT_EQ(h.next().Status, "stopped");
}

TEST(CodexSessionTest, TheWaysATurnEndsBadly) {
  struct Case {
    const char* name;
    json actions;
    const char* status;
    const char* type;
    const char* message;
  };
  const Case cases[] = {
      {"FailedTurn",
       json::array(
           {notify("turn/completed", {{"turn",
                                       {{"id", "u1"},
                                        {"status", "FAILED"},
                                        {"error", {{"codexErrorInfo", "usageLimitExceeded"}}}}}})}),
       "error", "codex_usage_limit_exceeded", "Codex usage limit exceeded."},
      {"UnknownStatus", json::array({completed("declined")}), "error", "codex_terminal",
       "codex app-server: recovery required: turn_status_unknown: unrecognized terminal status"},
      {"AgentExits", json::array({json{{"exit", 0}}}), "error", "codex_transport",
       "codex app-server: connection failed: unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHarness h(conversation(json::array({c.actions})));
    ASSERT_TRUE(h.open());
    workercore::Result final = h.next();
    EXPECT_EQ(final.Status, c.status);
    EXPECT_EQ(final.ErrorType, c.type);
    EXPECT_EQ(final.ErrorMessage, c.message);
  }
}

// However long a message the agent streams, it and the turn's answer hold only as much
// as an answer may: its pieces joined up to the bound, cut where a character starts,
// and nothing after that, not even a later message that would fit the gap. A message
// longer than the event list's bytes still completes the turn.
TEST(CodexSessionTest, AMessageStreamedPastTheBoundOfAnAnswerIsCutThere) {
  struct Case {
    const char* name;
    int pieces;
  };
  // With the leading "a", 64 pieces are one byte over the bound.
  const Case cases[] = {{"JustPastTheBound", 64}, {"PastTheEventListsBytes", 300}};
  std::string accents;
  for (int i = 0; i < 32768; ++i) accents += "\u00e9";  // Two bytes each.
  json piece = notify("item/agentMessage/delta",
                      {{"turnId", "u1"}, {"itemId", "m1"}, {"delta", accents}})["send"];
  // The last whole character before the bound is the byte before it.
  std::string want = "a";
  for (std::size_t i = 1; i + 2 <= velmorrow::internal::lines::kMaxAnswerBytes; i += 2)
    want += "\u00e9";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json actions = json::array(
        {notify("item/agentMessage/delta", {{"turnId", "u1"}, {"itemId", "m1"}, {"delta", "a"}}),
         {{"raw", piece.dump() + "\n"}, {"repeat", c.pieces}, {"newline", false}},
         item("item/completed", {{"type", "agentMessage"}, {"id", "m1"}}),
         item("item/completed", {{"type", "agentMessage"}, {"id", "m2"}, {"text", "!"}}),
         completed("completed")});
    SessionHarness h(conversation(json::array({actions})));
    ASSERT_TRUE(h.open());
    workercore::Result message = h.next();
    ASSERT_TRUE(message.Event);
    ASSERT_EQ(message.Event->Text.size(), want.size());
    EXPECT_TRUE(message.Event->Text == want);
    workercore::Result later = h.next();
    ASSERT_TRUE(later.Event);
    EXPECT_EQ(later.Event->Text, "!");
    workercore::Result final = h.next();
    EXPECT_EQ(final.Status, "idle");
    ASSERT_EQ(final.Output.size(), want.size());
    EXPECT_TRUE(final.Output == want);
  }
}

TEST(CodexSessionTest, OpeningFailures) {
  SessionHarness missing(json::object());
  CodexSetup setup;
  setup.CodexCommand = {"/does/not/exist"};
  auto notStarted = openCodex(SessionHarness::ctx(), missing.turn, setup);
  ASSERT_FALSE(notStarted);
  EXPECT_TRUE(base::Is(notStarted.error(), workercore::ErrAgentSetupRejected));

  setup.MCPCommand = {"/opt/\xff"};
  auto rejected = openCodex(SessionHarness::ctx(), missing.turn, setup);
  ASSERT_FALSE(rejected);
  EXPECT_TRUE(base::Is(rejected.error(), workercore::ErrAgentSetupRejected));

  SessionHarness noThread(
      json{{"methods", {{"thread/start", json::array({json::array({answer({{"x", 1}})})})}}}});
  auto opened = noThread.open();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(),
            "codex app-server: protocol violation: thread/start.thread is missing\n"
            "agent setup rejected before native start");
}

// An opening that fails before the turn starts never handed the prompt over, whether
// the app-server leaves its handshake unanswered or refuses it or its thread's start:
// the turn is known not delivered. One that fails at the turn's start may have
// delivered it.
TEST(CodexSessionTest, AnOpeningThatFailsBeforeTheTurnNeverDeliveredThePrompt) {
  struct Case {
    const char* name;
    const char* failingMethod;
    bool answered;  // With an error; otherwise never, and the step's limit ends it.
    bool delivered;
  };
  const Case cases[] = {
      {"HandshakeUnanswered", "initialize", false, false},
      {"HandshakeRefused", "initialize", true, false},
      {"ThreadRefused", "thread/start", true, false},
      {"TurnRefused", "turn/start", true, true},
  };
  json refusal = {{"respond", {{"error", {{"code", -32000}, {"message", "busy"}}}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json scenario = conversation(json::array({json::array()}));
    scenario["methods"][c.failingMethod] =
        json::array({c.answered ? json::array({refusal}) : json::array()});
    SessionHarness h(scenario);
    CodexSetup setup;
    setup.CodexCommand = {testsupport::FakeAgentProgram("fake-codex").string(), "app-server"};
    setup.Environment = h.run.Variables();
    // Only the unanswered step waits for its limit; the others fail at once.
    setup.StepTimeout = c.answered ? std::chrono::nanoseconds(kGenerous) : 1s;
    // No deadline of its own, so the step limit bounds each step.
    auto [ctx, cancel] = base::Scoped(base::WithCancel(base::Context::Background()));
    auto opened = openCodex(ctx, h.turn, setup);
    ASSERT_FALSE(opened);
    EXPECT_EQ(base::Is(opened.error(), workercore::ErrAgentSetupRejected), !c.delivered)
        << opened.error().message();
    EXPECT_EQ(h.paramsOf("turn/start").size(), c.delivered ? 1u : 0u);
  }
}

}  // namespace
}  // namespace nativeagent
