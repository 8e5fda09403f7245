// Opening ACP sessions (copilot, devin, grok, opencode) through the factory, with
// fake-acp installed under each tool's program name: command lines, session
// configuration, model rules, results, permissions, resuming and the results queue.
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <set>

#include <gtest/gtest.h>

#include "base/concurrency/chan.h"
#include "base/sprintf.h"
#include "nativeagent/blocked_send.h"
#include "nativeagent/factory.h"
#include "nativeagent/session_results.h"
#include "support/fake_agent_programs.h"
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

std::string modelFor(std::string_view tool) { return tool == "opencode" ? "prov/m-1" : "m-1"; }

// fake-acp installed as `tool` in a folder of its own, and a turn for it.
struct Harness {
  Harness(std::string tool, const json& scenario) : run("FAKE_ACP", scenario) {
    install(tool);
    config.Environment = run.Environment();
    config.Executables[tool] = (bin.path() / tool).string();
    turn.Tool = tool;
    turn.Model = modelFor(tool);
    turn.Directory = run.Dir().string();
    turn.Prompt = "first";
  }
  void install(const std::string& name) {
    std::filesystem::create_symlink(testsupport::FakeAgentProgram("fake-acp"), bin.path() / name);
  }
  base::Result<std::shared_ptr<workercore::Session>> tryOpen() {
    return Factory(config).Open(ctx(), turn);
  }
  std::shared_ptr<workercore::Session> open() {
    base::Result<std::shared_ptr<workercore::Session>> session = tryOpen();
    EXPECT_TRUE(session.has_value()) << session.error().message();
    return session ? *session : nullptr;
  }
  const base::Context& ctx() const { return life.first; }
  // The agent's arguments after its program.
  std::vector<std::string> arguments() const {
    std::vector<std::string> argv = run.Log().at(0)["argv"];
    return {argv.begin() + 1, argv.end()};
  }
  json environment() const { return run.Log().at(0)["env"]; }
  std::vector<json> received(std::string_view method) const {
    std::vector<json> found;
    for (const std::string& input : run.Inputs()) {
      json message = json::parse(input);
      if (message.value("method", "") == method) found.push_back(message);
    }
    return found;
  }
  std::vector<std::string> methods() const {
    std::vector<std::string> names;
    for (const std::string& input : run.Inputs())
      names.push_back(json::parse(input).value("method", ""));
    return names;
  }

  const std::pair<base::Context, base::CancelFunc> life =
      base::WithTimeout(base::Context::Background(), 2min);
  testsupport::FakeAgentRun run;
  testsupport::TempDir bin;
  Config config;
  workercore::Turn turn;
};

json sendUpdate(json update) {
  return {{"send",
           {{"jsonrpc", "2.0"},
            {"method", "session/update"},
            {"params", {{"sessionId", "sess-1"}, {"update", std::move(update)}}}}}};
}

json message(std::string_view kind, std::string_view text) {
  return sendUpdate({{"sessionUpdate", kind}, {"content", {{"type", "text"}, {"text", text}}}});
}

json toolCall(std::string_view status) {
  return sendUpdate(
      {{"sessionUpdate", "tool_call_update"}, {"toolCallId", "t-1"}, {"status", status}});
}

json endWith(std::string_view reason) {
  return {{"respond", {{"result", {{"stopReason", reason}}}}}};
}

json promptAnswers(json lists) { return {{"methods", {{"session/prompt", std::move(lists)}}}}; }

struct VendorCase {
  const char* tool;
  const char* effort;
  std::vector<std::string> arguments;
  json configured;  // The "session/set_config_option" params sent, in order.
};

TEST(ACPSessionTest, EachToolGetsItsCommandLineAndConfiguration) {
  auto option = [](const char* key, const char* value) {
    return json{{"configId", key}, {"sessionId", "sess-1"}, {"value", value}};
  };
  const VendorCase cases[] = {
      {"copilot",
       "",
       {"--acp", "--no-auto-update", "--model", "m-1"},
       json::array({option("model", "m-1")})},
      {"copilot",
       "high",
       {"--acp", "--no-auto-update", "--model", "m-1", "--reasoning-effort", "high"},
       json::array({option("model", "m-1"), option("reasoning_effort", "high")})},
      {"devin", "high", {"acp"}, json::array({option("model", "m-1")})},
      {"grok", "", {"agent", "--no-leader", "--model", "m-1", "stdio"}, json::array()},
      {"grok",
       "high",
       {"agent", "--no-leader", "--model", "m-1", "--reasoning-effort", "high", "stdio"},
       json::array()},
      {"opencode", "high", {"acp", "--print-logs", "--log-level", "INFO"}, json::array()},
  };
  for (const VendorCase& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " effort=" + c.effort);
    Harness h(c.tool,
              promptAnswers(json::array({json::array(
                  {message("agent_message_chunk", "Hel"), message("agent_thought_chunk", "hmm"),
                   message("agent_message", "lo"), endWith("end_turn")})})));
    h.turn.ThinkingDepth = c.effort;
    std::shared_ptr<workercore::Session> session = h.open();
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(initialReceipt(*session), base::Sprintf("acp-request-%d", 3 + c.configured.size()));
    workercore::Result want;
    want.Status = "idle";
    want.Output = "Hello";
    want.NativeSessionID = "sess-1";
    want.ContextRevision = base::Sprintf("sess-1:%d", 3 + c.configured.size());
    want.AnsweredReceipts = std::vector<std::string>{initialReceipt(*session)};
    EXPECT_EQ(nextResult(*session), want);
    EXPECT_EQ(h.arguments(), c.arguments);
    json configured = json::array();
    for (const json& sent : h.received("session/set_config_option"))
      configured.push_back(sent["params"]);
    EXPECT_EQ(configured, c.configured);
    json created = h.received("session/new").at(0)["params"];
    EXPECT_EQ(created["mcpServers"], json::array());
    EXPECT_EQ(created["cwd"], h.turn.Directory);
    EXPECT_FALSE(created.contains("_meta"));
    EXPECT_EQ(session->Close().message(), "");
  }
}

TEST(ACPSessionTest, TheToolNameIsTrimmedAndLowerCasedForTheAdapterOnly) {
  Harness h("grok", promptAnswers(json::array({json::array({json{{"exit", 3}}})})));
  h.turn.Tool = " GROK ";
  std::shared_ptr<workercore::Session> session = h.open();
  ASSERT_NE(session, nullptr);
  workercore::Result result = nextResult(*session);
  EXPECT_EQ(result.Status, "error");
  // The error type keeps the turn's spelling, lower-cased.
  EXPECT_EQ(result.ErrorType, " grok _transport");
  EXPECT_EQ(result.ErrorMessage, "acp: connection closed: process exited with code 3");
  EXPECT_EQ(result.NativeSessionID, "sess-1");
  EXPECT_EQ(session->Close().message(), "");
}

TEST(ACPSessionTest, WithoutAConfiguredProgramTheSearchPathIsUsed) {
  Harness h("devin", json::object());
  h.config.Executables.clear();
  testsupport::ScopedEnv env;
  env.Set("PATH", h.bin.path().string());
  std::shared_ptr<workercore::Session> session = h.open();
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(nextResult(*session).Status, "idle");
  EXPECT_EQ(session->Close().message(), "");

  h.turn.Tool = "copilot";  // Not installed there.
  base::Result<std::shared_ptr<workercore::Session>> missing = h.tryOpen();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "copilot acp: executable is not installed\nagent setup rejected before native start");
  EXPECT_TRUE(base::Is(missing.error(), workercore::ErrAgentSetupRejected));
}

// An agent that does not offer the model as an option gets it on its command line
// only; one that offers an option and refuses it fails the opening, and as its
// prompt was never sent, the turn's outcome is known.
TEST(ACPSessionTest, OnlyOfferedOptionsMustBeConfirmed) {
  struct Case {
    const char* tool;
    json offered;         // The options "session/new" offers.
    json answersSetting;  // The answers to "session/set_config_option"; null: the default.
    const char* want;     // Empty: opened.
  };
  // Success with the option left unset, as agents answer an option they ignore.
  const json leftUnset = json::array(
      {json::array({json{{"respond", {{"result", {{"configOptions", json::array()}}}}}}})});
  const Case cases[] = {
      {"copilot", {"mode", "allow_all"}, nullptr, ""},
      {"devin", json::array(), nullptr, ""},
      {"copilot",
       {"mode", "model"},
       leftUnset,
       "acp: protocol violation: session configuration model=\"m-1\" was not confirmed"},
  };
  for (const Case& c : cases) {
    json scenario = promptAnswers(
        json::array({json::array({message("agent_message", "done"), endWith("end_turn")})}));
    scenario["config_options"] = c.offered;
    if (!c.answersSetting.is_null())
      scenario["methods"]["session/set_config_option"] = c.answersSetting;
    SCOPED_TRACE(std::string(c.tool) + " " + scenario.dump());
    Harness h(c.tool, scenario);
    base::Result<std::shared_ptr<workercore::Session>> session = h.tryOpen();
    if (*c.want == '\0') {
      ASSERT_TRUE(session.has_value()) << session.error().message();
      EXPECT_TRUE(h.received("session/set_config_option").empty());
      workercore::Result first = nextResult(**session);
      EXPECT_EQ(first.Status, "idle") << first.ErrorMessage;
      EXPECT_EQ(first.Output, "done");
      EXPECT_EQ((*session)->Close().message(), "");
    } else {
      ASSERT_FALSE(session.has_value());
      EXPECT_EQ(session.error().message(),
                std::string(c.want) + "\nagent setup rejected before native start");
      EXPECT_TRUE(base::Is(session.error(), workercore::ErrAgentSetupRejected));
      EXPECT_TRUE(h.received("session/prompt").empty());
    }
  }
}

TEST(ACPSessionTest, ModelsMustNameOneExactModel) {
  struct Case {
    const char* tool;
    const char* model;
    const char* want;  // Empty: accepted.
  };
  const Case cases[] = {
      {"copilot", " auto ", "copilot acp: model must be an exact non-moving ID"},
      {"copilot", "AUTO", ""},
      {"devin", "default", "devin acp: model must be an exact non-moving ID"},
      {"grok", " ", "grok acp: model must be an exact non-moving ID"},
      {"opencode", "m-1", "opencode acp: model must be an exact provider/model ID"},
      {"opencode", "auto", "opencode acp: model must be an exact provider/model ID"},
      {"opencode", " prov/m-1 ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.model);
    Harness h(c.tool, json::object());
    h.turn.Model = c.model;
    base::Result<std::shared_ptr<workercore::Session>> session = h.tryOpen();
    if (*c.want == '\0') {
      ASSERT_TRUE(session.has_value()) << session.error().message();
      // Checked trimmed, used as given.
      if (std::string_view(c.tool) == "opencode") {
        json config = json::parse(h.environment()["OPENCODE_CONFIG_CONTENT"].get<std::string>());
        EXPECT_EQ(config["model"], c.model);
      } else {
        EXPECT_EQ(h.received("session/set_config_option").at(0)["params"]["value"], c.model);
      }
      EXPECT_EQ((*session)->Close().message(), "");
    } else {
      ASSERT_FALSE(session.has_value());
      EXPECT_EQ(session.error().message(),
                std::string(c.want) + "\nagent setup rejected before native start");
      EXPECT_TRUE(h.run.Log().empty());  // Nothing was started.
    }
  }
}

TEST(ACPSessionTest, OpencodeGetsTheModelInItsOneConfigurationVariable) {
  Harness h("opencode", json::object());
  h.config.Environment->push_back(R"(OPENCODE_CONFIG_CONTENT={"theme":"dark","model":"x/y"})");
  h.config.Environment->push_back(R"(OPENCODE_CONFIG_CONTENT={"permission":"allow"})");
  std::shared_ptr<workercore::Session> session = h.open();
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(nextResult(*session).Status, "idle");
  EXPECT_EQ(json::parse(h.environment()["OPENCODE_CONFIG_CONTENT"].get<std::string>()),
            (json{{"agent", {{"build", {{"permission", {{"bash", "ask"}}}}}}},
                  {"model", "prov/m-1"},
                  {"permission", {{"*", "allow"}, {"bash", "ask"}}},
                  {"theme", "dark"}}));
  EXPECT_EQ(session->Close().message(), "");
}

TEST(ACPSessionTest, CopilotFailsATurnThatProducedNothingOrThatItsProviderRefused) {
  struct Case {
    const char* name;
    json actions;
    const char* wantError;  // Empty: the turn is idle.
    const char* wantOutput = "";
  };
  const char* nothing =
      "acp: provider request failed: Copilot completed without returning an assistant response "
      "or tool result; its ACP server did not provide a reason";
  // What copilot 1.0.102 sent for a prompt whose chat completions request its provider
  // answered 401 "invalid api key".
  const json refusedTurn = json::array(
      {sendUpdate({{"sessionUpdate", "session_info_update"},
                   {"title", "Say hello."},
                   {"updatedAt", "2026-12-14T04:05:00.729Z"}}),
       sendUpdate({{"sessionUpdate", "usage_update"}, {"used", 8680}, {"size", 128000}}),
       message("agent_message_chunk",
               "Error: Authentication failed with provider at http://127.0.0.1:37107/v1 (HTTP "
               "401).\n  Check your COPILOT_PROVIDER_API_KEY, COPILOT_PROVIDER_API_KEY_COMMAND, "
               "or COPILOT_PROVIDER_BEARER_TOKEN."),
       endWith("end_turn")});
  const Case cases[] = {
      {"OnlyThoughts", json::array({message("agent_thought_chunk", "hmm"), endWith("end_turn")}),
       nothing},
      {"BlankReply", json::array({message("agent_message_chunk", " \n"), endWith("end_turn")}),
       nothing},
      {"UnfinishedToolCall", json::array({toolCall("in_progress"), endWith("end_turn")}), nothing},
      {"CompletedToolCall", json::array({toolCall("completed"), endWith("end_turn")}), ""},
      {"OtherStopReason", json::array({endWith("max_tokens")}), ""},
      {"RefusedKey", refusedTurn,
       "acp: provider request failed: Authentication failed with provider at "
       "http://127.0.0.1:37107/v1 (HTTP 401)."},
      {"RefusedAfterAToolCall",
       json::array(
           {toolCall("completed"),
            message("agent_message_chunk",
                    "Error: Authentication failed with provider at http://p/v1 (HTTP 403)."),
            endWith("end_turn")}),
       "acp: provider request failed: Authentication failed with provider at http://p/v1 (HTTP "
       "403)."},
      {"ReplyQuotingTheError",
       json::array({message("agent_message_chunk",
                            "It said: Error: Authentication failed with provider at x (HTTP 401)."),
                    endWith("end_turn")}),
       "", "It said: Error: Authentication failed with provider at x (HTTP 401)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h("copilot", promptAnswers(json::array({c.actions})));
    std::shared_ptr<workercore::Session> session = h.open();
    ASSERT_NE(session, nullptr);
    workercore::Result result = nextResult(*session);
    if (*c.wantError != '\0') {
      EXPECT_EQ(result.Status, "error");
      EXPECT_EQ(result.ErrorType, "copilot_transport");
      EXPECT_EQ(result.ErrorMessage, c.wantError);
    } else {
      EXPECT_EQ(result.Status, "idle");
      EXPECT_EQ(result.Output, c.wantOutput);
    }
    EXPECT_EQ(session->Close().message(), "");
  }
}

// However long the agent's reply, the turn's answer holds only as much of it as one
// line of an agent's output may carry, cut where a character starts: the pieces are
// joined in order up to there, and what comes after is left out.
// An ACP prompt is a request of its own, whose response ends its own turn: an input
// sent while a turn runs is answered by the response to it, never by the running one.
TEST(ACPSessionTest, EachPromptIsAnsweredByTheResponseToItsOwnRequest) {
  Harness h("opencode",
            promptAnswers(json::array(
                {json::array({message("agent_message_chunk", "one"), endWith("end_turn")}),
                 json::array({message("agent_message_chunk", "two"), endWith("end_turn")})})));
  std::shared_ptr<workercore::Session> session = h.open();
  ASSERT_NE(session, nullptr);
  auto* initial = dynamic_cast<workercore::initialReceiptSession*>(session.get());
  ASSERT_NE(initial, nullptr);
  auto second = session->Send(h.ctx(), "cmd-2", "second");
  ASSERT_TRUE(second) << second.error().message();
  // Their results may come in either order: each names the one prompt it answered.
  std::set<std::string> answered;
  for (int turn = 0; turn < 2; ++turn) {
    workercore::Result result = nextResult(*session);
    EXPECT_EQ(result.Status, "idle");
    ASSERT_TRUE(result.AnsweredReceipts);
    ASSERT_EQ(result.AnsweredReceipts->size(), 1u);
    answered.insert(result.AnsweredReceipts->front());
  }
  EXPECT_EQ(answered, (std::set<std::string>{initial->InitialReceipt().ID, second->ID}));
  EXPECT_EQ(session->Close().message(), "");
}

TEST(ACPSessionTest, TheAnswerIsTheReplyUpToTheBoundOfAnAnswer) {
  std::string accents;
  for (int i = 0; i < 32768; ++i) accents += "\u00e9";  // Two bytes each.
  json piece = message("agent_message_chunk", accents)["send"];
  constexpr int kPieces = 64;  // With the leading "a", one byte over 4 MiB.
  Harness h("grok", promptAnswers(json::array({json::array(
                        {message("agent_message_chunk", "a"),
                         {{"raw", piece.dump() + "\n"}, {"repeat", kPieces}, {"newline", false}},
                         message("agent_message_chunk", "left out"),
                         endWith("end_turn")})})));
  std::shared_ptr<workercore::Session> session = h.open();
  ASSERT_NE(session, nullptr);
  // Megabytes through a fake written in Python take a loaded machine a while; the
  // harness's deadline, not the usual 30 s for a result, bounds the wait.
  base::Result<std::optional<workercore::Result>> next = session->Results()->Recv(h.ctx());
  ASSERT_TRUE(next && *next) << "no result";
  const workercore::Result& result = **next;
  EXPECT_EQ(result.Status, "idle");
  // The last whole character before the bound is the byte before it.
  std::string want = "a";
  for (int i = 0; i < kPieces * 32768 - 1; ++i) want += "\u00e9";
  ASSERT_EQ(result.Output.size(), want.size());
  EXPECT_TRUE(result.Output == want);
  EXPECT_EQ(session->Close().message(), "");
}

TEST(ACPSessionTest, OnlyDangerousTurnsGrantPermissions) {
  json request = {
      {"send",
       {{"jsonrpc", "2.0"},
        {"id", 1},
        {"method", "session/request_permission"},
        {"params",
         {{"sessionId", "sess-1"},
          {"toolCall", {{"toolCallId", "t-1"}}},
          {"options", json::array({{{"optionId", "once"}, {"kind", "reject_once"}},
                                   {{"optionId", "always"}, {"kind", "allow_always"}}})}}}}}};
  json scenario = promptAnswers(json::array({json::array({request})}));
  scenario["responses"] = json::array({json::array(
      {json{{"respond_to", "session/prompt"}, {"result", {{"stopReason", "end_turn"}}}}})});
  for (bool dangerous : {true, false}) {
    SCOPED_TRACE(dangerous);
    Harness h("devin", scenario);
    h.turn.Dangerous = dangerous;
    std::shared_ptr<workercore::Session> session = h.open();
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(nextResult(*session).Status, "idle");
    json answer = json::parse(h.run.Inputs().back());
    json want = dangerous ? json{{"optionId", "once"}, {"outcome", "selected"}}
                          : json{{"outcome", "cancelled"}};
    EXPECT_EQ(answer["result"]["outcome"], want);
    EXPECT_EQ(session->Close().message(), "");
  }
}

TEST(ACPSessionTest, AResumeIDLoadsThatSession) {
  Harness h("grok", json::object());
  h.turn.ResumeID = "old-1";
  std::shared_ptr<workercore::Session> session = h.open();
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(nextResult(*session).NativeSessionID, "old-1");
  EXPECT_EQ(h.methods(),
            (std::vector<std::string>{"initialize", "session/load", "session/prompt"}));
  EXPECT_EQ(session->Close().message(), "");

  Harness failing(
      "grok", json{{"methods",
                    {{"session/load",
                      json::array({json::array({json{
                          {"respond", {{"error", {{"code", 1}, {"message", "gone"}}}}}}})})}}}});
  failing.turn.ResumeID = "old-1";
  base::Result<std::shared_ptr<workercore::Session>> refused = failing.tryOpen();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "acp: request failed: session/load: code 1: gone\n"
            "agent setup rejected before native start");
  EXPECT_TRUE(base::Is(refused.error(), workercore::ErrAgentSetupRejected));
}

// The agent's answer to the cancel confirms the stop: the turn ends "stopped", never as
// a turn that ended by itself (which a stop commits as the turn's own, with its answer).
TEST(ACPSessionTest, StopAsksTheAgentToCancelAndTheTurnEndsStopped) {
  json onCancel = {{"respond_to", "session/prompt"}, {"result", {{"stopReason", "cancelled"}}}};
  json scenario = {{"methods",
                    {{"session/prompt", json::array({json::array()})},
                     {"session/cancel", json::array({json::array({onCancel})})}}}};
  Harness h("opencode", scenario);
  std::shared_ptr<workercore::Session> session = h.open();
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->Stop(h.ctx()).message(), "");
  workercore::Result result = nextResult(*session);
  EXPECT_EQ(result.Status, "stopped");
  EXPECT_EQ(h.received("session/cancel").size(), 1u);
  EXPECT_EQ(session->Close().message(), "");
}

TEST(ACPSessionTest, AnAgentThatDiesWhileIdleEndsTheSessionAndCountsAsStopped) {
  Harness h("grok",
            promptAnswers(json::array({json::array({endWith("end_turn"), {{"exit", 3}}})})));
  std::shared_ptr<workercore::Session> session = h.open();
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(nextResult(*session).Status, "idle");
  expectFailed(nextResult(*session), "grok_transport",
               "acp: connection closed: process exited with code 3");
  EXPECT_EQ(session->Stop(h.ctx()).message(), "");
  EXPECT_EQ(session->Close().message(), "");
}

// A stuck agent stops reading its input in the middle of an input: "session/cancel"
// could never reach it, so the stop cuts the write and ends the agent at once.
TEST(ACPSessionTest, AStopCutsAnInputTheAgentNeverReads) {
  testsupport::TempDir sync;
  const std::string began = (sync.path() / "began").string();
  ASSERT_EQ(::mkfifo(began.c_str(), 0600), 0);
  Harness h(
      "opencode",
      promptAnswers(json::array({json::array(
          {endWith("end_turn"), {{"read_bytes", 1}}, {{"notify", began}}, {{"hang", true}}})})));
  std::shared_ptr<workercore::Session> session = h.open();
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(nextResult(*session).Status, "idle");
  EXPECT_EQ(stopBehindABlockedSend(*session, began),
            "acp: connection closed: stdin write: context canceled");
}

// An agent that never answers "initialize" fails the open once the open's context
// ends.
TEST(ACPSessionTest, AnOpenEndsWithItsContextWhenTheAgentNeverAnswers) {
  Harness h("grok",
            {{"methods", {{"initialize", json::array({json::array({{{"hang", true}}})})}}}});
  // The open's context ends only once the agent holds the request it will never answer,
  // so the open is always waiting on that answer when it ends, however slow the start.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::future<base::Result<std::shared_ptr<workercore::Session>>> opening = std::async(
      std::launch::async, [&, openCtx = ctx] { return Factory(h.config).Open(openCtx, h.turn); });
  while (h.received("initialize").empty() &&
         opening.wait_for(10ms) == std::future_status::timeout) {
  }
  cancel();
  base::Result<std::shared_ptr<workercore::Session>> opened = opening.get();
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().message(),
            "acp: initialize: context canceled\nagent setup rejected before native start");
}

TEST(ACPSessionTest, AFullResultsQueueHoldsTheNextResultBack) {
  Harness h("devin", json::object());
  std::shared_ptr<workercore::Session> session = h.open();
  ASSERT_NE(session, nullptr);
  std::vector<std::string> receipts = {initialReceipt(*session)};
  for (int i = 0; i < 16; ++i) {
    base::Result<workercore::NativeReceipt> sent = session->Send(h.ctx(), "cmd", "more");
    ASSERT_TRUE(sent.has_value()) << sent.error().message();
    receipts.push_back(sent->ID);
  }
  EXPECT_EQ(receipts.back(), "acp-request-20");
  // Seventeen results for a queue of sixteen: none is lost, the last one waited.
  std::set<std::string> revisions;
  for (int i = 0; i < 17; ++i) revisions.insert(nextResult(*session).ContextRevision);
  EXPECT_EQ(revisions.size(), 17u);
  EXPECT_EQ(session->Close().message(), "");
}

}  // namespace
}  // namespace nativeagent
