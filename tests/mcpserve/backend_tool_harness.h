// The backend handler's tools against the fake backend on loopback: calls a tool as the
// server would and reads back what the backend received and kept.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/concurrency/clock.h"
#include "base/http/client.h"
#include "mcpserve/backend_handler.h"
#include "mcpserve/catalog/local_adapters.h"
#include "support/fake_backend/fake_backend_server.h"
#include "support/files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace mcpservetest {

// The calling session is "s-me" (a trusted identity) until the test changes identity_;
// the agent environment's other identities are cleared; waits go by a manual clock.
class BackendToolTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name :
         {"QUORBEL_RUNTIME_SESSION_CAPABILITY", "CODEX_THREAD_ID", "CLAUDE_SESSION_ID",
          "CURSOR_CONVERSATION_ID", "QUORBEL_RUNTIME_AGENT_ID", "QUORBEL_AGENT_ID"})
      env_.Set(name, std::nullopt);
    auto started = fakebackend::FakeBackendServer::Start(backendOptions_);
    ASSERT_TRUE(started);
    backend_ = std::move(*started);
    auto handler = mcpserve::NewBackendHandler({.BaseURL = backend_->URL(),
                                                .Token = "tok",
                                                .WorkDir = workDir_.path().string(),
                                                .HTTPClient = client_,
                                                .Identity = [this] { return identity_; },
                                                .TemporaryURLStarter = starter_,
                                                .Clock = &clock_});
    ASSERT_TRUE(handler);
    handler_ = std::move(*handler);
  }

  // The tool's result value (a refusal included); a failure when the tool failed.
  base::Result<nlohmann::json> call(const std::string& tool, const nlohmann::json& arguments,
                                    const base::Context& ctx = base::Context::Background()) {
    auto result = handler_->Invoke(ctx, tool, arguments.dump());
    if (!result) return base::Fail(result.error());
    if (result->value()) return *result->value();
    return nlohmann::json::parse(result->text());
  }
  // Answers the next request for the route with this status, body and Retry-After.
  void script(const std::string& method, const std::string& path, int status,
              const nlohmann::json& body, std::string retryAfter = "") {
    fakebackend::Fault fault;
    fault.Status = status;
    fault.Body = body.dump();
    fault.RetryAfter = std::move(retryAfter);
    backend_->AddFault({method, path}, std::move(fault));
  }
  // The same with the body's text as given.
  void scriptText(const std::string& method, const std::string& path, int status,
                  std::string body) {
    fakebackend::Fault fault;
    fault.Status = status;
    fault.Body = std::move(body);
    backend_->AddFault({method, path}, std::move(fault));
  }
  // The local catalogue adapter's result for the pair; fails the test when the pair is not
  // served locally.
  nlohmann::json served(std::string_view api, std::string_view endpoint,
                        const nlohmann::json& inputs) {
    std::optional<nlohmann::json> result = mcpserve::callLocalCatalogAdapter(
        *handler_, base::Context::Background(), api, endpoint, inputs);
    EXPECT_TRUE(result) << api << " " << endpoint;
    return result.value_or(nlohmann::json());
  }
  // `name` below the work directory as the handler resolved it.
  std::filesystem::path work(const std::string& name) const {
    return std::filesystem::path(handler_->workDir()) / name;
  }
  // Writes a file below the work directory, making its folders.
  void putWorkFile(const std::string& name, const std::string& text) const {
    std::filesystem::create_directories(work(name).parent_path());
    testsupport::WriteFileText(work(name), text);
  }
  // However the reply to GET `path` fails (longer than the 128 MiB download limit, cut
  // short, refused), `download` reports the failure, the work file `destination` keeps
  // what it had and no partial file is left beside it.
  void expectFailedDownloadsLeaveTheDestination(const std::string& path,
                                                const std::string& destination,
                                                const std::function<nlohmann::json()>& download) {
    struct failureCase {
      const char* name;
      fakebackend::Fault fault;
      std::string wantPrefix;
    };
    fakebackend::Fault longer;
    longer.Kind = fakebackend::FaultKind::Oversized;
    longer.Size = (128 << 20) + 1;
    fakebackend::Fault cut;
    cut.Kind = fakebackend::FaultKind::Cut;
    cut.Status = 200;
    cut.Body = "partial";
    cut.Size = 1 << 20;
    const failureCase cases[] = {
        {"LongerThanTheLimit", longer,
         "GET " + path + ": the reply exceeds the 128 MiB download limit"},
        {"CutShort", cut, "GET " + path + " -> transport error: "},
        {"Refused", fakebackend::StatusFault(500, "boom", ""), "GET " + path + " -> 500"},
    };
    putWorkFile(destination, "old");
    for (const failureCase& c : cases) {
      SCOPED_TRACE(c.name);
      backend_->AddFault({"GET", path}, c.fault);
      nlohmann::json result = download();
      EXPECT_EQ(result["ok"], false);
      EXPECT_TRUE(result["error"].get<std::string>().starts_with(c.wantPrefix)) << result;
      EXPECT_EQ(testsupport::ReadFileText(work(destination)), "old");
      EXPECT_EQ(testsupport::DirEntries(work(destination).parent_path()),
                std::vector<std::string>{work(destination).filename().string()});
    }
  }
  std::vector<fakebackend::RecordedRequest> sent(const std::string& path) {
    return backend_->Log().Matching("", path);
  }
  fakebackend::UserState& users() { return backend_->State().Users(); }

  testsupport::ScopedEnv env_;
  testsupport::TempDir workDir_;
  fakebackend::ServerOptions backendOptions_;  // Set before SetUp.
  base::ManualClock clock_;
  std::optional<mcpserve::TrustedIdentity> identity_ = mcpserve::TrustedIdentity{"s-me", "", ""};
  std::unique_ptr<fakebackend::FakeBackendServer> backend_;
  std::shared_ptr<base::http::Client> client_ = std::make_shared<base::http::Client>();
  mcpserve::TemporaryURLStart starter_;  // Set before SetUp; empty: the handler's own.
  std::unique_ptr<mcpserve::BackendHandler> handler_;
};

}  // namespace mcpservetest
