// Optional: the real claude CLI, named by QUORBEL_REAL_CLAUDE, accepts the command
// line the client builds and answers its first frame. Skipped when unset; without
// a login the answer is a failed turn, which still proves the exchange.
#include <cstdlib>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "velmorrow/claude/stream/client.h"
#include "velmorrow/claude/stream/errors.h"

namespace velmorrow::claude::stream {
namespace {

TEST(RealClaudeTest, AcceptsTheCommandLineAndAnswersTheFirstFrame) {
  const char* program = std::getenv("QUORBEL_REAL_CLAUDE");
  if (program == nullptr || *program == '\0') GTEST_SKIP() << "QUORBEL_REAL_CLAUDE is not set";
  testsupport::TempDir home;
  Options options;
  options.Executable = program;
  options.Directory = home.path().string();
  options.Environment = {"PATH=/usr/bin:/bin", "HOME=" + home.path().string(),
                         "CLAUDE_CONFIG_DIR=" + (home.path() / "config").string()};
  options.ExtraArgs = {
      "--mcp-config", R"({"mcpServers":{"quorbel":{"args":["mcp-serve"],"command":"/bin/true"}}})"};
  std::unique_ptr<Client> client = Client::New(options).value();
  ASSERT_EQ(client->Start(base::Context::Background()).message(), "");
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(120));
  std::shared_ptr<Pending> pending = client->BeginPrompt(ctx, "Reply with the word ok.").value();
  base::Result<Receipt> receipt = client->Await(ctx, pending);
  cancel();
  if (receipt) {
    EXPECT_FALSE(receipt->SessionID.empty());
    EXPECT_GE(receipt->Lines, 2u);  // From its echo (counting starts there) to its result.
  } else {
    const auto* turn = base::As<TurnError>(receipt.error());
    ASSERT_NE(turn, nullptr) << receipt.error().message();
    EXPECT_FALSE(client->SessionID().empty());
  }
  EXPECT_EQ(client->Close().message(), "");
}

}  // namespace
}  // namespace velmorrow::claude::stream
