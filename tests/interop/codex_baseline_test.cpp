// The codex-baseline measurement run against the real codex tool, which answers the
// baseline prompt through the fake model provider with the one reply the measurement
// accepts.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "cmd/quorbel-worker-next/codex_baseline.h"
#include "interop/agents.h"
#include "interop/peers.h"
#include "support/fake_model_provider.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace interop {
namespace {

TEST(CodexBaselineTest, TheRealCodexGivesADuration) {
  Peer codex = FindPeer("codex");
  if (!codex.Missing.empty()) GTEST_SKIP() << "codex: " << codex.Missing;
  testsupport::FakeModelProvider provider(cmd::kCodexBaselineReply);
  testsupport::TempDir home;
  WriteCodexProviderConfig(home.path(), provider.BaseURL());
  // The measurement gives codex this process's environment.
  testsupport::ScopedEnv env;
  env.Set("HOME", home.path().string())
      .Set("CODEX_HOME", home.path().string())
      .Set(kCodexProviderKeyVariable, kProviderKey);
  base::Result<base::Pipe> pipe = base::MakePipe();
  ASSERT_TRUE(pipe.has_value()) << pipe.error().message();

  base::Error failed = cmd::runCodexBaseline(CodexAppServerCommand(codex), pipe->Write.Get());
  ASSERT_FALSE(failed) << failed.message();
  pipe->Write.Reset();
  std::string output;
  char buffer[64];
  for (ssize_t n; (n = ::read(pipe->Read.Get(), buffer, sizeof buffer)) > 0;)
    output.append(buffer, n);
  EXPECT_TRUE(!output.empty() && output.back() == '\n' &&
              output.find_first_not_of("0123456789") == output.size() - 1)
      << output;
  std::vector<testsupport::ProviderRequest> requests = provider.ModelRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].API, "responses");
  EXPECT_EQ(requests[0].APIKey, kProviderKey);
  // The prompt as a JSON string, quotes escaped.
  EXPECT_NE(requests[0].Body.find(nlohmann::json(cmd::kCodexBaselinePrompt).dump()),
            std::string::npos);
}

}  // namespace
}  // namespace interop
