// An ACP client driving the scenario-driven fake-acp, and what the fake received.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/result.h"
#include "support/fake_agent_programs.h"
#include "velmorrow/internal/acpclient/client.h"

namespace velmorrow::internal::acpclient {

using nlohmann::json;

// A scenario entry answering the first call of `method` with `actions`.
inline json answers(std::string_view method, json actions) {
  return json{{"methods", {{std::string(method), json::array({std::move(actions)})}}}};
}

inline json respond(json result) { return json{{"respond", {{"result", std::move(result)}}}}; }

struct FakeACP {
  explicit FakeACP(const json& scenario, Options options = {}) : run("FAKE_ACP", scenario) {
    options.Command = {testsupport::FakeAgentProgram("fake-acp").string()};
    options.Environment = run.Environment();
    if (options.StopGrace == options.StopGrace.zero())
      options.StopGrace = std::chrono::milliseconds(500);
    if (options.CancelGrace == options.CancelGrace.zero())
      options.CancelGrace = std::chrono::milliseconds(300);
    base::Result<std::unique_ptr<Client>> built = Client::New(std::move(options));
    EXPECT_TRUE(built.has_value()) << built.error().message();
    if (built) client = std::move(*built);
  }

  ~FakeACP() { life.second(); }

  base::Result<InitializeResult> start() { return client->Start(ctx()); }

  // Started, with a new session ready for prompts.
  void open() {
    base::Result<InitializeResult> started = start();
    ASSERT_TRUE(started.has_value()) << started.error().message();
    base::Result<std::string> session = client->NewSession(ctx(), {});
    ASSERT_TRUE(session.has_value()) << session.error().message();
  }

  std::shared_ptr<PendingPrompt> begin(std::string_view prompt = "hello") {
    base::Result<std::shared_ptr<PendingPrompt>> pending = client->BeginPrompt(ctx(), prompt, {});
    EXPECT_TRUE(pending.has_value()) << pending.error().message();
    return pending ? *pending : nullptr;
  }

  base::Result<PromptReceipt> prompt(std::string_view text = "hello") {
    return client->AwaitPrompt(ctx(), begin(text));
  }

  // Checks that the next published event is the commands announcement the fake's
  // default "session/new" sends before its answer, as no prompt takes it.
  void expectCommandsAnnounced() {
    base::Result<std::optional<Event>> event = client->Events()->TryRecv();
    ASSERT_TRUE(event && *event) << "no event published";
    EXPECT_EQ((*event)->Kind, EventKind::Update);
    ASSERT_TRUE((*event)->Update.has_value());
    EXPECT_EQ((*event)->Update->Kind, "available_commands_update");
  }

  // A context with a deadline, so the client's ControlTimeout, which some tests make
  // short, does not bound the harness's own requests.
  const base::Context& ctx() const { return life.first; }

  // The messages the fake received, in order, as decoded JSON.
  std::vector<json> received() const {
    std::vector<json> messages;
    for (const std::string& input : run.Inputs()) messages.push_back(json::parse(input));
    return messages;
  }

  // The "method" of every message the fake received, responses as "".
  std::vector<std::string> methods() const {
    std::vector<std::string> names;
    for (const json& message : received()) names.push_back(message.value("method", ""));
    return names;
  }

  const std::pair<base::Context, base::CancelFunc> life =
      base::WithTimeout(base::Context::Background(), std::chrono::minutes(2));
  testsupport::FakeAgentRun run;
  std::unique_ptr<Client> client;
};

// The arguments after the program with which a client made by `build` starts
// fake-acp, given the program and an environment for the fake's run.
using clientBuilder = std::function<base::Result<std::unique_ptr<Client>>(
    const std::string& executable, const std::vector<std::string>& environment)>;
inline std::vector<std::string> startedArguments(const clientBuilder& build) {
  testsupport::FakeAgentRun run("FAKE_ACP", json::object());
  base::Result<std::unique_ptr<Client>> built =
      build(testsupport::FakeAgentProgram("fake-acp").string(), run.Environment());
  EXPECT_TRUE(built.has_value()) << built.error().message();
  if (!built) return {};
  base::Result<InitializeResult> started = (*built)->Start(base::Context::Background());
  EXPECT_TRUE(started.has_value()) << started.error().message();
  EXPECT_EQ((*built)->Close().message(), "");
  std::vector<std::string> argv = run.Log().at(0)["argv"];
  return {argv.begin() + 1, argv.end()};
}

}  // namespace velmorrow::internal::acpclient
