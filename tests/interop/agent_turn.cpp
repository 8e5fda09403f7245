#include "interop/agent_turn.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "fw/secret/value.h"
#include "nativeagent/factory.h"
#include "support/fake_backend/fake_backend_server.h"
#include "support/files.h"
#include "workercore/session.h"

namespace interop {
namespace {

constexpr const char* kAccountToken = "interop-account-token";

std::unique_ptr<fakebackend::FakeBackendServer> startBackend() {
  auto backend = fakebackend::FakeBackendServer::Start({.AccountToken = kAccountToken});
  if (!backend) {
    std::fprintf(stderr, "interop: fake backend: %s\n", backend.error().message().c_str());
    std::abort();
  }
  return std::move(*backend);
}

std::filesystem::path makeFolder(const std::filesystem::path& path) {
  std::filesystem::create_directories(path);
  return path;
}

}  // namespace

AgentTurn::AgentTurn(std::string tool)
    : toolHome_(makeFolder(root_.path() / "tool-home")),
      provider_(kProviderReply),
      backend_(startBackend()) {
  std::filesystem::path home = makeFolder(root_.path() / "home");
  std::filesystem::path quorbelHome = makeFolder(root_.path() / "quorbel-home");
  // mcp-serve takes its account token from here: the agent's environment never has it.
  testsupport::WriteFileText(
      quorbelHome / "config.json",
      nlohmann::json{{"api_url", backend_->URL()}, {"token", kAccountToken}}.dump());
  const char* path = std::getenv("PATH");
  config_.MCPCommand = {WORKER_PATH, "mcp-serve"};
  config_.Environment = std::vector<std::string>{
      std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin"),
      "HOME=" + home.string(),
      "QUORBEL_HOME=" + quorbelHome.string(),
      "QUORBEL_API_URL=" + backend_->URL(),
  };
  turn_.Tool = std::move(tool);
  turn_.SessionID = "interop-session";
  turn_.SessionCapability = secret::NewValue("interop-capability");
  turn_.Directory = makeFolder(root_.path() / "work").string();
  turn_.Prompt = "Say pong.";
  turn_.ToolHome = toolHome_.string();
}

AgentTurn::~AgentTurn() = default;

void AgentTurn::AddEnvironment(const std::string& entry) { config_.Environment->push_back(entry); }

base::Result<std::vector<workercore::Result>> AgentTurn::Run(std::chrono::seconds limit) {
  nativeagent::Factory factory = nativeagent::New(config_);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  base::Result<std::shared_ptr<workercore::Session>> session = factory.Open(ctx, turn_);
  if (!session) {
    cancel();
    return base::Fail(base::Wrap(session.error(), "open"));
  }
  std::vector<workercore::Result> results;
  base::Error failure;
  while (true) {
    base::Result<std::optional<workercore::Result>> next = (*session)->Results()->Recv(ctx);
    if (!next) {
      failure = base::Wrap(next.error(), "wait for the final result");
      break;
    }
    if (!next->has_value()) {
      failure = base::New("the results ended without a final result");
      break;
    }
    results.push_back(std::move(**next));
    if (!results.back().Event) break;
  }
  base::Error closed = (*session)->Close();
  cancel();
  if (failure) return base::Fail(failure);
  if (closed) return base::Fail(base::Wrap(closed, "close"));
  return results;
}

const workercore::Result& FinalResult(const std::vector<workercore::Result>& results) {
  return results.back();
}

void ExpectProviderUsed(const testsupport::FakeModelProvider& provider, const std::string& api) {
  std::vector<testsupport::ProviderRequest> requests = provider.ModelRequests();
  EXPECT_FALSE(requests.empty());
  for (const testsupport::ProviderRequest& request : requests) {
    EXPECT_EQ(request.API, api) << request.Path;
    EXPECT_EQ(request.APIKey, kProviderKey) << request.Path;
  }
}

bool OfferedMCPServeTools(const testsupport::FakeModelProvider& provider) {
  for (const testsupport::ProviderRequest& request : provider.ModelRequests()) {
    if (request.Body.find("list_agent_sessions") != std::string::npos) return true;
  }
  return false;
}

}  // namespace interop
