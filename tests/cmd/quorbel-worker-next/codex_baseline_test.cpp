// The codex-baseline measurement: against the fake codex app-server through the
// Codex session, and against scripted sessions for what the real one never does.
#include "cmd/quorbel-worker-next/codex_baseline.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/concurrency/clock.h"
#include "base/concurrency/context.h"
#include "base/system/fd.h"
#include "nativeagent/codex_session.h"
#include "support/fake_agent.h"
#include "support/fake_agent_programs.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "workercore/session.h"
#include "workercore/turn.h"

namespace cmd {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Opens Codex sessions on the fake app-server and notes the folder each was given.
class FakeCodexOpener final : public workercore::AgentFactory {
 public:
  // Wraps the turn actions in a scenario and starts a fake agent run under the FAKE_CODEX name;
  // Open later passes that run's variables to the session so the fake program finds this scenario.
  explicit FakeCodexOpener(json turnActions)
      : run_("FAKE_CODEX", scenario(std::move(turnActions))) {}

  base::Result<std::shared_ptr<workercore::Session>> Open(const base::Context& ctx,
                                                          const workercore::Turn& turn) override {
    // Records the folder and its permission bits at open time because the measurement removes the
    // folder afterwards; a failed stat records mode 0.
    folder = turn.Directory;
    struct stat info {};
    folderMode = ::stat(turn.Directory.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
    nativeagent::CodexSetup setup;
    setup.CodexCommand = {testsupport::FakeAgentProgram("fake-codex").string(), "app-server"};
    setup.Environment = run_.Variables();
    return nativeagent::openCodex(ctx, turn, setup);
  }

  std::string folder;
  mode_t folderMode = 0;

 private:
  // Builds the fake's script: thread/start answers with thread t1, and turn/start answers with
  // turn u1 and then plays the given actions in order.
  static json scenario(json turnActions) {
    json start = json::array({json{{"respond", {{"result", {{"turn", {{"id", "u1"}}}}}}}}});
    for (json& action : turnActions) start.push_back(std::move(action));
    return {{"methods",
             {{"thread/start", json::array({json::array({json{
                                   {"respond", {{"result", {{"thread", {{"id", "t1"}}}}}}}}})})},
              {"turn/start", json::array({start})}}}};
  }

  testsupport::FakeAgentRun run_;
};

// Every notification carries thread t1 and turn u1, the same ids that the scenario's replies hand
// out.
json notification(std::string method, json params) {
  params["threadId"] = "t1";
  params["turnId"] = "u1";
  return {{"send", {{"method", std::move(method)}, {"params", std::move(params)}}}};
}
// A completed agentMessage item carries the reply text that the baseline compares.
json reply(std::string text) {
  return notification(
      "item/completed",
      {{"item", {{"type", "agentMessage"}, {"id", "m1"}, {"text", std::move(text)}}}});
}
json turnCompleted() {
  return notification("turn/completed", {{"turn", {{"id", "u1"}, {"status", "completed"}}}});
}

// dir must stay declared before fd, because members are built in declaration order and the
// initializer of fd uses dir. The output file is created with mode 0600, and text reads it back
// whole, or returns empty if it cannot be read.
struct Output {
  Output() : fd(base::Open((dir.path() / "out").string(), O_WRONLY | O_CREAT, 0600).value()) {}
  std::string text() const { return testsupport::ReadFileText(dir.path() / "out").value_or(""); }
  testsupport::TempDir dir;
  base::UniqueFd fd;
};

// The cancel function is discarded, so the context can only end at its deadline.
base::Context within(std::chrono::milliseconds limit) {
  return base::WithTimeout(base::Context::Background(), limit).first;
}

// On success the output is one line holding a positive integer and ending in a newline. The agent
// was given a fresh folder with mode 0700 whose name starts with the direct-agent prefix, and that
// folder is gone afterwards.
TEST(CodexBaselineTest, PrintsThePositiveDurationOfTheTurn) {
  FakeCodexOpener opener(json::array({reply(kCodexBaselineReply), turnCompleted()}));
  Output out;
  base::Error err = measureCodexBaseline(within(30s), out.fd.Get(), opener, base::RealClock());
  ASSERT_FALSE(err) << err.message();
  std::string printed = out.text();
  ASSERT_FALSE(printed.empty());
  EXPECT_EQ(printed.back(), '\n');
  EXPECT_GT(std::stoll(printed), 0);
  EXPECT_EQ(opener.folderMode, 0700u);
  EXPECT_EQ(
      std::filesystem::path(opener.folder).filename().string().rfind("quorbel-direct-agent-", 0),
      0u);
  EXPECT_FALSE(std::filesystem::exists(opener.folder));
}

TEST(CodexBaselineTest, TheSubcommandRunsThroughTheAgentFactory) {
  // The factory passes this process's environment on, which is how the fake finds
  // its scenario. Set before any child is started.
  testsupport::FakeAgentRun run(
      "FAKE_CODEX",
      {{"methods",
        {{"thread/start", json::array({json::array(
                              {json{{"respond", {{"result", {{"thread", {{"id", "t1"}}}}}}}}})})},
         {"turn/start",
          json::array({json::array({json{{"respond", {{"result", {{"turn", {{"id", "u1"}}}}}}}},
                                    reply(kCodexBaselineReply), turnCompleted()})})}}}});
  // Each variable has the form NAME=value and is split at the first equals sign; the overwrite
  // flag 1 replaces any value left by an earlier test.
  for (const std::string& variable : run.Variables()) {
    std::size_t equals = variable.find('=');
    ::setenv(variable.substr(0, equals).c_str(), variable.substr(equals + 1).c_str(), 1);
  }
  Output out;
  base::Error err = runCodexBaseline(
      {testsupport::FakeAgentProgram("fake-codex").string(), "app-server"}, out.fd.Get());
  ASSERT_FALSE(err) << err.message();
  EXPECT_GT(std::stoll(out.text()), 0);
  // The prewarm turn's identity reaches the agent; no MCP server entry is given.
  ASSERT_FALSE(run.Log().empty());
  // The first log entry records the agent's start: its environment carries the fixed baseline
  // session id, and its argv holds only the two command words.
  EXPECT_EQ(run.Log()[0]["env"]["QUORBEL_SESSION_ID"], "quorbel-direct-agent-baseline");
  EXPECT_EQ(run.Log()[0]["argv"].size(), 2u);
}

// A tool starting fails the run as soon as it is seen, and a reply other than the expected one
// fails once the turn completes. In both cases nothing is printed and the folder is removed.
TEST(CodexBaselineTest, FailuresOfTheTurn) {
  struct Case {
    const char* name;
    json actions;
    std::chrono::milliseconds limit;
    const char* want;
  };
  const Case cases[] = {
      {"ToolUse",
       json::array({notification("item/started",
                                 {{"item", {{"type", "commandExecution"}, {"id", "c1"}}}})}),
       30s, "direct baseline used a tool"},
      {"WrongReply", json::array({reply("SOMETHING_ELSE"), turnCompleted()}), 30s,
       "direct baseline returned an unexpected terminal result"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCodexOpener opener(c.actions);
    Output out;
    base::Error err =
        measureCodexBaseline(within(c.limit), out.fd.Get(), opener, base::RealClock());
    EXPECT_EQ(err.message(), c.want);
    EXPECT_EQ(out.text(), "");
    EXPECT_FALSE(std::filesystem::exists(opener.folder));
  }
}

// The scripted factory never answers on its own. The test waits for the first Send so that cancel
// lands in the middle of the turn, and the failure wraps the context's own message.
TEST(CodexBaselineTest, NoReplyBeforeTheContextEnds) {
  testsupport::FakeAgentFactory factory;
  Output out;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Error err;
  // ctx is copied into the lambda, while everything else is captured by reference.
  std::thread measuring([&, ctx = ctx] {
    err = measureCodexBaseline(ctx, out.fd.Get(), factory, base::RealClock());
  });
  std::shared_ptr<testsupport::FakeSession> session = factory.WaitForSession(1);
  ASSERT_NE(session, nullptr);
  ASSERT_TRUE(session->WaitForCalls(testsupport::SessionOp::Send, 1));
  cancel();  // As the 120 s limit does.
  measuring.join();
  EXPECT_EQ(err.message(), "direct baseline timed out: context canceled");
  EXPECT_EQ(out.text(), "");
}

// Closing the result stream before any result ends the wait with its own failure rather than a
// timeout. The opened turn is a prewarm turn under the fixed baseline session id.
TEST(CodexBaselineTest, AClosedResultStream) {
  testsupport::FakeAgentFactory factory;
  Output out;
  base::Error err;
  std::thread measuring(
      [&] { err = measureCodexBaseline(within(30s), out.fd.Get(), factory, base::RealClock()); });
  std::shared_ptr<testsupport::FakeSession> session = factory.WaitForSession(1);
  ASSERT_NE(session, nullptr);
  EXPECT_TRUE(session->OpenedTurn().Prewarm);
  EXPECT_EQ(session->OpenedTurn().SessionID, "quorbel-direct-agent-baseline");
  session->CloseResults();
  measuring.join();
  EXPECT_EQ(err.message(), "direct baseline result stream closed");
}

// A manual clock fixes the duration: advancing 1500 ms between the send and the end of the turn
// prints exactly 1500. With no advance the duration is zero, which is refused and nothing is
// written. In both cases the session is closed once.
TEST(CodexBaselineTest, MeasuresWithTheGivenClock) {
  struct Case {
    const char* name;
    std::chrono::milliseconds advance;
    const char* wantOutput;
    const char* wantFailure;
  };
  const Case cases[] = {
      {"Positive", 1500ms, "1500\n", ""},
      {"NoTimePassed", 0ms, "", "direct baseline duration is not positive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::FakeAgentFactory factory;
    base::ManualClock clock;
    Output out;
    base::Error err;
    std::thread measuring(
        [&] { err = measureCodexBaseline(within(30s), out.fd.Get(), factory, clock); });
    std::shared_ptr<testsupport::FakeSession> session = factory.WaitForSession(1);
    ASSERT_NE(session, nullptr);
    // The clock moves only after the prompt was sent, so the advance falls inside the measured
    // span.
    ASSERT_TRUE(session->WaitForCalls(testsupport::SessionOp::Send, 1));
    EXPECT_EQ(session->Calls()[0].Prompt, kCodexBaselinePrompt);
    clock.Advance(c.advance);
    session->EndTurn("idle", kCodexBaselineReply);
    measuring.join();
    EXPECT_EQ(err.message(), c.wantFailure);
    EXPECT_EQ(out.text(), c.wantOutput);
    EXPECT_EQ(session->CountOf(testsupport::SessionOp::Close), 1u);
  }
}

}  // namespace
}  // namespace cmd
