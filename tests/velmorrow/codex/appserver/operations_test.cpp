// Thread and turn operations against the fake codex app-server: their params on
// the wire, their answer checks, and the state they leave behind.
#include <gtest/gtest.h>

#include "velmorrow/codex/appserver/client.h"
#include "velmorrow/codex/appserver/errors.h"
#include "velmorrow/codex/appserver/fake_app_server.h"

namespace velmorrow::codex::appserver {
namespace {

using nlohmann::json;
using testing_support::answer;
using testing_support::failure;
using testing_support::Harness;

// Answers thread/start and thread/resume with the thread asked for (or "t1"), and
// turn/start with turn "u1".
json conversation(json extra = json::object()) {
  // Each method maps to a list of call scripts, and each script is a list of actions; with a
  // single script, as onEvery builds, the same answer comes on every call.
  json methods = {
      {"thread/start", json::array({json::array({answer({{"thread", {{"id", "t1"}}}})})})},
      {"thread/resume",
       json::array({json::array({answer({{"thread", {{"id", "{{params.threadId}}"}}}})})})},
      {"turn/start", json::array({json::array({answer({{"turn", {{"id", "u1"}}}})})})},
  };
  // update replaces whole method entries, so extra overrides one method's script and leaves the
  // others as they are.
  methods.update(extra);
  return {{"methods", methods}};
}

// Only the options that were set are sent, plus experimentalRawEvents; the camelCase sandbox
// "readOnly" goes on the wire as "read-only".
TEST(StartThreadTest, SendsTheDashedSandboxAndRemembersTheModel) {
  Harness h(conversation());
  h.connect();
  ThreadOptions options;
  options.Cwd = "/work";
  options.Model = "gpt-x";
  options.ApprovalPolicy = "never";
  options.Sandbox = "readOnly";
  ASSERT_TRUE(h.client->StartThread(Harness::ctx(), options));
  EXPECT_EQ(h.paramsOf("thread/start").at(0), (json{{"experimentalRawEvents", true},
                                                    {"cwd", "/work"},
                                                    {"model", "gpt-x"},
                                                    {"approvalPolicy", "never"},
                                                    {"sandbox", "read-only"}}));
  // ClientState starts with the thread id and ends with the model; since the answer carries no
  // model, the requested one is kept.
  EXPECT_EQ(h.client->State(), (ClientState{"t1", "", "", "gpt-x"}));
}

// An object sandbox is refused for a thread before any request is sent, and a thread id of only a
// space counts as empty.
TEST(StartThreadTest, RefusesBadSandboxesAndAnswersWithoutThreadID) {
  Harness h(conversation(
      {{"thread/start", json::array({json::array({answer({{"thread", {{"id", " "}}}})})})}}));
  h.connect();
  ThreadOptions options;
  options.Sandbox = json{{"type", "externalSandbox"}};
  EXPECT_EQ(failure(h.client->StartThread(Harness::ctx(), options)),
            "codex app-server: recovery required: sandbox_policy_invalid");
  EXPECT_TRUE(h.paramsOf("thread/start").empty());  // Nothing was sent.
  options.Sandbox = "workspaceWrite";
  EXPECT_EQ(failure(h.client->StartThread(Harness::ctx(), options)),
            "codex app-server: protocol violation: thread/start.thread.id is empty");
  // The failed start leaves no thread id in the state.
  EXPECT_EQ(h.client->State().ThreadID, "");
}

// The resume params carry neither the requested model nor any other unset option, and an already
// dashed sandbox goes through unchanged.
TEST(ResumeThreadTest, ChecksTheThreadAndKeepsTheModel) {
  Harness h(conversation(
      {{"thread/start", json::array({json::array(
                            {answer({{"thread", {{"id", "t1"}}}, {"model", "answered"}})})})}}));
  h.connect();
  ASSERT_TRUE(h.client->StartThread(Harness::ctx(), {}));
  ThreadOptions options;
  options.Model = "not sent";
  options.Sandbox = "danger-full-access";
  ASSERT_TRUE(h.client->ResumeThread(Harness::ctx(), "t9", options));
  EXPECT_EQ(h.paramsOf("thread/resume").at(0), (json{{"threadId", "t9"},
                                                     {"experimentalRawEvents", true},
                                                     {"sandbox", "danger-full-access"}}));
  // The model stays "answered", taken from the thread/start answer, because the resume answer
  // names no model.
  EXPECT_EQ(h.client->State(), (ClientState{"t9", "", "", "answered"}));
  // An empty thread id is refused before anything is sent.
  EXPECT_EQ(failure(h.client->ResumeThread(Harness::ctx(), "", {})),
            "codex app-server: protocol violation: threadID is empty");
}

// The fake answers resume with t2 whatever thread is asked for, so asking for t1 gives a mismatch.
TEST(ResumeThreadTest, AnotherThreadInTheAnswerIsAMismatch) {
  Harness h(conversation(
      {{"thread/resume", json::array({json::array({answer({{"thread", {{"id", "t2"}}}})})})}}));
  h.connect();
  EXPECT_EQ(failure(h.client->ResumeThread(Harness::ctx(), "t1", {})),
            "codex app-server: recovery required: thread_id_mismatch: expected \"t1\", received "
            "\"t2\"");
  // No thread was started before, and the mismatched resume records none.
  EXPECT_EQ(h.client->State().ThreadID, "");
}

// Connects and starts thread t1 whose model is `model`.
void startThreadWithModel(Harness& h, std::string model) {
  h.connect();
  ThreadOptions thread;
  thread.Model = std::move(model);
  ASSERT_TRUE(h.client->StartThread(Harness::ctx(), thread));
}

// Text input is wrapped into a single text item, ReasoningEffort goes out as "effort", and the
// dashed sandbox string becomes the object {"type":"readOnly"}.
TEST(StartTurnTest, ParamsAndState) {
  Harness h(conversation());
  startThreadWithModel(h, "gpt-x");
  TurnOptions options;
  options.Model = "gpt-y";
  options.ApprovalPolicy = "never";
  options.SandboxPolicy = "read-only";
  options.ReasoningEffort = "low";
  options.ServiceTier = "flex";
  ASSERT_TRUE(h.client->StartTurn(Harness::ctx(), "hello", options));
  EXPECT_EQ(h.paramsOf("turn/start").at(0),
            (json{{"threadId", "t1"},
                  {"input", json::array({{{"type", "text"}, {"text", "hello"}}})},
                  {"model", "gpt-y"},
                  {"approvalPolicy", "never"},
                  {"sandboxPolicy", {{"type", "readOnly"}}},
                  {"effort", "low"},
                  {"serviceTier", "flex"}}));
  // The turn's model replaces the one remembered from the thread, and the answered turn u1 becomes
  // the active turn.
  EXPECT_EQ(h.client->State(), (ClientState{"t1", "u1", "", "gpt-y"}));
}

// With DeveloperInstructions no top-level model is sent; collaborationMode carries the thread's
// remembered model gpt-x with the instructions and effort, and effort is still sent at top level
// too.
TEST(StartTurnTest, DeveloperInstructionsUseTheRememberedModel) {
  Harness h(conversation());
  startThreadWithModel(h, "gpt-x");
  TurnOptions options;
  options.DeveloperInstructions = "be brief";
  options.ReasoningEffort = "high";
  options.SandboxPolicy = json{{"type", "externalSandbox"}, {"networkAccess", true}};
  json items = json::array({{{"type", "text"}, {"text", "a"}}, {{"type", "image"}}});
  // A list of typed items is sent as given, and an object sandbox policy is accepted for a turn
  // and passed through unchanged.
  ASSERT_TRUE(h.client->StartTurn(Harness::ctx(), items, options));
  json params = h.paramsOf("turn/start").at(0);
  EXPECT_FALSE(params.contains("model"));
  EXPECT_EQ(params["input"], items);
  EXPECT_EQ(params["collaborationMode"], (json{{"mode", "default"},
                                               {"settings",
                                                {{"model", "gpt-x"},
                                                 {"developer_instructions", "be brief"},
                                                 {"reasoning_effort", "high"}}}}));
  EXPECT_EQ(params["effort"], "high");
  EXPECT_EQ(params["sandboxPolicy"], (json{{"type", "externalSandbox"}, {"networkAccess", true}}));
}

TEST(StartTurnTest, RefusalsBeforeAnythingIsSent) {
  Harness h(conversation());
  h.connect();
  // Without a started thread there is no thread id to default to.
  EXPECT_EQ(failure(h.client->StartTurn(Harness::ctx(), "x", {})),
            "codex app-server: protocol violation: threadID is empty");
  ASSERT_TRUE(h.client->StartThread(Harness::ctx(), {}));
  struct Case {
    const char* name;
    json input;
    TurnOptions options;
    const char* want;
  };
  TurnOptions instructed;
  instructed.DeveloperInstructions = "x";
  TurnOptions badSandbox;
  badSandbox.SandboxPolicy = 5;
  // The refusals are: empty text or list input, input that is neither text nor a list, developer
  // instructions when neither thread nor turn has a model (the thread was started with no
  // options), and a sandbox policy that is neither text nor an object.
  const Case cases[] = {
      {"EmptyText", "", {}, "codex app-server: protocol violation: input is empty"},
      {"EmptyList", json::array(), {}, "codex app-server: protocol violation: input is empty"},
      {"Number",
       5,
       {},
       "codex app-server: protocol violation: input must be text or typed input items"},
      {"NoModel", "x", instructed,
       "codex app-server: recovery required: turn_model_required_for_developer_instructions"},
      {"BadSandbox", "x", badSandbox,
       "codex app-server: recovery required: sandbox_policy_invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure(h.client->StartTurn(Harness::ctx(), c.input, c.options)), c.want);
  }
  // Nothing was sent and no id was used: the next request has the next number.
  ASSERT_TRUE(h.request("ping"));
  // Two ids went out before the refusals, so 3 shows that none of the five refusals used one.
  EXPECT_EQ(h.frames().back()["id"], 3);
  EXPECT_TRUE(h.paramsOf("turn/start").empty());
}

TEST(StartTurnTest, AnAnswerWithoutTurnFails) {
  // The turn/start answer has no turn object.
  Harness h(conversation({{"turn/start", json::array({json::array({answer({{"x", 1}})})})}}));
  h.connect();
  ASSERT_TRUE(h.client->StartThread(Harness::ctx(), {}));
  EXPECT_EQ(failure(h.client->StartTurn(Harness::ctx(), "x", {})),
            "codex app-server: protocol violation: turn/start.turn is missing");
  // The failed start leaves no active turn.
  EXPECT_EQ(h.client->State().ActiveTurnID, "");
}

// Empty ids fall back to the client's current thread and turn; each one is refused while it is
// still unset.
TEST(InterruptAndReadTest, CurrentIDsByDefault) {
  Harness h(conversation());
  h.connect();
  EXPECT_EQ(failure(h.client->InterruptTurn(Harness::ctx(), "", "")),
            "codex app-server: protocol violation: threadID is empty");
  ASSERT_TRUE(h.client->StartThread(Harness::ctx(), {}));
  EXPECT_EQ(failure(h.client->InterruptTurn(Harness::ctx(), "", "")),
            "codex app-server: protocol violation: turnID is empty");
  ASSERT_TRUE(h.client->StartTurn(Harness::ctx(), "x", {}));
  ASSERT_TRUE(h.client->InterruptTurn(Harness::ctx(), "", ""));
  // An explicit thread id and includeTurns false are sent as given.
  ASSERT_TRUE(h.client->ReadThread(Harness::ctx(), "t1", false));
  EXPECT_EQ(h.paramsOf("turn/interrupt").at(0), (json{{"threadId", "t1"}, {"turnId", "u1"}}));
  EXPECT_EQ(h.paramsOf("thread/read").at(0), (json{{"threadId", "t1"}, {"includeTurns", false}}));
  EXPECT_EQ(h.client->State().ActiveTurnID, "u1");  // The completion ends the turn.
}

// Builds a turn/completed event so the table can vary only the params.
Event completion(json params) { return parseEvent("turn/completed", std::move(params)); }

TEST(TurnCompletedFromEventTest, Table) {
  struct Case {
    const char* name;
    Event event;
    const char* want;  // The status, or the failure.
  };
  // The status is read from status or state and lowercased ("Completed" becomes "completed").
  // "declined" or a missing status is an unknown terminal status, a turn other than the expected
  // t1/u1 is an identity mismatch, and any other method is refused.
  const Case cases[] = {
      {"Capitals",
       completion({{"threadId", "t1"}, {"turn", {{"id", "u1"}, {"status", "Completed"}}}}),
       "completed"},
      {"State",
       completion({{"threadId", "t1"}, {"turn", {{"id", "u1"}, {"state", "interrupted"}}}}),
       "interrupted"},
      {"Declined",
       completion({{"threadId", "t1"}, {"turn", {{"id", "u1"}, {"status", "declined"}}}}),
       "codex app-server: recovery required: turn_status_unknown: unrecognized terminal status"},
      {"NoStatus", completion({{"threadId", "t1"}, {"turn", {{"id", "u1"}}}}),
       "codex app-server: recovery required: turn_status_unknown: unrecognized terminal status"},
      {"OtherTurn",
       completion({{"threadId", "t1"}, {"turn", {{"id", "u2"}, {"status", "failed"}}}}),
       "codex app-server: recovery required: turn_completed_identity_mismatch: expected t1/u1, "
       "received t1/u2"},
      {"NotACompletion", parseEvent("turn/started", {{"threadId", "t1"}, {"turnId", "u1"}}),
       "codex app-server: protocol violation: event is not turn/completed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto completed = TurnCompletedFromEvent(c.event, "t1", "u1");
    // On success the status is compared and on failure the error text, so one column covers both
    // outcomes.
    EXPECT_EQ(completed ? completed->Status : completed.error().message(), c.want);
  }
  auto completed = TurnCompletedFromEvent(
      completion({{"threadId", "t1"},
                  {"turn", {{"id", "u1"}, {"status", "failed"}, {"error", json::object()}}}}),
      "t1", "u1");
  ASSERT_TRUE(completed);
  // A failed status is still a completion; the result keeps the turn object exactly as received
  // and the raw message with its method.
  EXPECT_EQ(completed->Turn, (json{{"id", "u1"}, {"status", "failed"}, {"error", json::object()}}));
  EXPECT_EQ(completed->Raw["method"], "turn/completed");
}

}  // namespace
}  // namespace velmorrow::codex::appserver
