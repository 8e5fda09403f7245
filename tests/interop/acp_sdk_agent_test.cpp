// The worker's ACP client against an agent built on the official ACP TypeScript SDK
// (npm/acp_agent.mjs, run by node from the peers' install folder): the handshake, a
// prompt answered with a message update, and a prompt that the agent holds until the
// client cancels it.
#include <gtest/gtest.h>

#include "base/concurrency/context.h"
#include "interop/peers.h"
#include "velmorrow/internal/acpclient/client.h"

namespace interop {
namespace {

using namespace std::chrono_literals;
namespace acp = velmorrow::internal::acpclient;

TEST(ACPSDKAgentTest, HandshakePromptAndCancel) {
  Peer sdk = FindPeer("acp-sdk");
  if (!sdk.Missing.empty()) GTEST_SKIP() << "acp-sdk: " << sdk.Missing;
  std::printf("ACP TypeScript SDK %s\n", sdk.Version.c_str());
  acp::Options options;
  options.Command = {"node", (InstallFolder() / "acp_agent.mjs").string()};
  base::Result<std::unique_ptr<acp::Client>> client = acp::Client::New(options);
  ASSERT_TRUE(client.has_value()) << client.error().message();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);

  base::Result<acp::InitializeResult> initialized = (*client)->Start(ctx);
  ASSERT_TRUE(initialized.has_value()) << initialized.error().message();
  EXPECT_EQ(initialized->ProtocolVersion, 1);
  base::Result<std::string> session = (*client)->NewSession(ctx, {});
  ASSERT_TRUE(session.has_value()) << session.error().message();
  EXPECT_EQ(*session, "sdk-session-1");

  base::Result<std::shared_ptr<acp::PendingPrompt>> answered =
      (*client)->BeginPrompt(ctx, "hello", {});
  ASSERT_TRUE(answered.has_value()) << answered.error().message();
  base::Result<acp::PromptReceipt> receipt = (*client)->AwaitPrompt(ctx, *answered);
  ASSERT_TRUE(receipt.has_value()) << receipt.error().message();
  EXPECT_EQ(receipt->StopReason, "end_turn");
  EXPECT_EQ(receipt->Reply, "pong: hello");
  EXPECT_TRUE(receipt->Updates.empty());

  base::Result<std::shared_ptr<acp::PendingPrompt>> held = (*client)->BeginPrompt(ctx, "hold", {});
  ASSERT_TRUE(held.has_value()) << held.error().message();
  EXPECT_EQ((*client)->Cancel(ctx).message(), "");
  base::Result<acp::PromptReceipt> cancelled = (*client)->AwaitPrompt(ctx, *held);
  ASSERT_TRUE(cancelled.has_value()) << cancelled.error().message();
  EXPECT_EQ(cancelled->StopReason, "cancelled");

  EXPECT_EQ((*client)->Close().message(), "");
  cancel();
}

}  // namespace
}  // namespace interop
