// The worker's codex-baseline subcommand (the real executable) run against the real
// codex tool, which answers the baseline prompt through the fake model provider with
// the one reply the measurement accepts.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/concurrency/context.h"
#include "base/processes/exec.h"
#include "cmd/quorbel-worker-next/codex_baseline.h"
#include "interop/agent_turn.h"
#include "interop/agents.h"
#include "interop/peers.h"
#include "support/fake_model_provider.h"
#include "support/temp_dir.h"

namespace interop {
namespace {

using namespace std::chrono_literals;

TEST(CodexBaselineTest, TheRealCodexGivesADuration) {
  Peer codex = FindPeer("codex");
  if (!codex.Missing.empty()) GTEST_SKIP() << "codex: " << codex.Missing;
  // The provider answers every model request with the one reply the baseline accepts.
  testsupport::FakeModelProvider provider(cmd::kCodexBaselineReply);
  testsupport::TempDir home;
  WriteCodexProviderConfig(home.path(), provider.BaseURL());
  const char* path = std::getenv("PATH");
  base::exec::Command command;
  command.Argv = {WORKER_PATH, "codex-baseline"};
  // HOME and CODEX_HOME both name the temporary home where config.toml was just written; PATH
  // falls back to a fixed list when unset.
  command.Env = std::vector<std::string>{
      std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin"),
      "HOME=" + home.path().string(),
      "CODEX_HOME=" + home.path().string(),
      "QUORBEL_CODEX_EXECUTABLE=" + codex.Program.string(),
      std::string(kCodexProviderKeyVariable) + "=" + kProviderKey,
  };
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 180s);
  base::Result<base::exec::Output> output = base::exec::Run(ctx, command);
  // The context is cancelled right after Run returns, so the 180-second limit covers only the
  // subcommand.
  cancel();
  ASSERT_TRUE(output.has_value()) << output.error().message();
  EXPECT_EQ(output->ExitCode, 0) << output->Stderr;
  const std::string& duration = output->Stdout;
  // Stdout must be digits followed by exactly one line feed: for "1234\n" the first non-digit is
  // at index 4, which is size minus one; for "12a4\n" it is at 2, and the check fails.
  EXPECT_TRUE(!duration.empty() && duration.back() == '\n' &&
              duration.find_first_not_of("0123456789") == duration.size() - 1)
      << duration;
  std::vector<testsupport::ProviderRequest> requests = provider.ModelRequests();
  // Exactly one model request is expected from the baseline run.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].API, "responses");
  EXPECT_EQ(requests[0].APIKey, kProviderKey);
  // The prompt as a JSON string, quotes escaped.
  EXPECT_NE(requests[0].Body.find(nlohmann::json(cmd::kCodexBaselinePrompt).dump()),
            std::string::npos);
}

}  // namespace
}  // namespace interop
