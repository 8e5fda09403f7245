// An agent that flooded its output with updates answers a cancel: the client reads that
// answer within the stop's grace, as it reads only a few pipe reads of output ahead of
// what it has taken in. (It once read 8 MB ahead: the answer waited behind seconds of
// parsing, and the stop's grace ran out first.) A file of its own: the flood takes its
// parsing time.
#include <sys/stat.h>

#include <chrono>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/temp_dir.h"
#include "velmorrow/internal/acpclient/fake_acp.h"

namespace velmorrow::internal::acpclient {
namespace {

// Some 9 MB of updates, in one write: each holds a long list of small numbers, which
// take the client longer to read than text of their size.
constexpr std::size_t kFloodBytes = 9 << 20;
constexpr int kNumbersPerLine = 1'000;
// The runtime's grace for a stop (its SessionStopGrace).
constexpr auto kStopGrace = std::chrono::seconds(5);

TEST(CancelFloodTest, TheAnswerToACancelBehindAFloodIsReadWithinTheStopsGrace) {
  testsupport::TempDir sync;
  const std::string flooded = (sync.path() / "flooded").string();
  ASSERT_EQ(::mkfifo(flooded.c_str(), 0600), 0);
  json update = {{"jsonrpc", "2.0"},
                 {"method", "session/update"},
                 {"params",
                  {{"sessionId", "sess-1"},
                   {"update",
                    {{"sessionUpdate", "agent_message_chunk"},
                     {"content", {{"type", "text"}, {"text", "working"}}},
                     {"marks", std::vector<int>(kNumbersPerLine, 0)}}}}}};
  const std::string line = update.dump() + "\n";
  json flood = {{"raw", line}, {"repeat", kFloodBytes / line.size() + 1}};
  json onCancel = {{"respond_to", "session/prompt"}, {"result", {{"stopReason", "cancelled"}}}};
  json prompted = json::array({flood, {{"notify", flooded}}});
  FakeACP fake(json{{"methods",
                     {{"session/prompt", json::array({prompted})},
                      {"session/cancel", json::array({json::array({onCancel})})}}}});
  fake.open();
  std::shared_ptr<PendingPrompt> pending = fake.begin();
  ASSERT_EQ(testsupport::ReadFileText(flooded), "done\n");

  auto [grace, endGrace] = base::WithTimeout(base::Context::Background(), kStopGrace);
  EXPECT_EQ(fake.client->Cancel(grace).message(), "");
  base::Result<PromptReceipt> receipt = fake.client->AwaitPrompt(grace, pending);
  endGrace();
  ASSERT_TRUE(receipt.has_value()) << receipt.error().message();
  EXPECT_EQ(receipt->StopReason, "cancelled");
  EXPECT_EQ(fake.client->Close().message(), "");
}

}  // namespace
}  // namespace velmorrow::internal::acpclient
