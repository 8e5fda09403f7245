// A client connected to the fake codex app-server, and the scenario pieces the
// app-server tests build its behaviour from.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/concurrency/context.h"
#include "support/fake_agent_programs.h"
#include "velmorrow/codex/appserver/client.h"
#include "velmorrow/codex/appserver/client_test_peer.h"

namespace velmorrow::codex::appserver::testing_support {

using nlohmann::json;

// A bound against a hung test, not a timing assertion.
inline constexpr auto kGenerous = std::chrono::seconds(30);

// One fake app-server run and a client for it.
struct Harness {
  explicit Harness(json scenario, Options options = {}) : run("FAKE_CODEX", scenario) {
    options.Command = {testsupport::FakeAgentProgram("fake-codex").string(), "app-server"};
    options.Environment = run.Variables();
    options.Directory = run.Dir().string();
    client = New(std::move(options));
  }
  json connect() {
    auto result = client->Connect(ctx());
    EXPECT_TRUE(result) << (result ? "" : result.error().message());
    return result ? *result : json();
  }
  base::Result<json> request(std::string_view method, json params = json::object()) {
    return ClientTestPeer::Request(*client, ctx(), method, params);
  }
  // The frames the fake received, decoded.
  std::vector<json> frames() const {
    std::vector<json> decoded;
    for (const std::string& frame : run.Inputs()) decoded.push_back(json::parse(frame));
    return decoded;
  }
  // The params of every frame with this method, in order.
  std::vector<json> paramsOf(std::string_view method) const {
    std::vector<json> params;
    for (const json& frame : frames())
      if (frame.value("method", "") == method) params.push_back(frame["params"]);
    return params;
  }
  static base::Context ctx() {
    return base::WithTimeout(base::Context::Background(), kGenerous).first;
  }

  testsupport::FakeAgentRun run;
  std::unique_ptr<Client> client;
};

inline json answer(json result) { return {{"respond", {{"result", std::move(result)}}}}; }
inline json raw(std::string text) { return {{"raw", std::move(text)}}; }
inline json send(json message) { return {{"send", std::move(message)}}; }
// A scenario whose method `name` runs `actions` on every call.
inline json onEvery(std::string_view name, json actions) {
  return {{"methods", {{name, json::array({std::move(actions)})}}}};
}

template <class T>
std::string failure(const base::Result<T>& result) {
  return result ? "(no failure)" : result.error().message();
}

}  // namespace velmorrow::codex::appserver::testing_support
