// Prompts through the ACP client against fake-acp: their results and updates, the
// one await per handle, and the cancel paths.
#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/concurrency/chan.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "velmorrow/internal/acpclient/errors.h"
#include "velmorrow/internal/acpclient/fake_acp.h"
#include "velmorrow/internal/lines/bounded_text.h"

namespace velmorrow::internal::acpclient {
namespace {

const json kEndTurn = {{"stopReason", "end_turn"}};

json promptAnswers(json actions) { return answers("session/prompt", std::move(actions)); }

json update(json body, std::string_view sessionID = "sess-1") {
  return json{{"send",
               {{"jsonrpc", "2.0"},
                {"method", "session/update"},
                {"params", {{"sessionId", sessionID}, {"update", std::move(body)}}}}}};
}

json chunk(std::string_view text) {
  return {{"sessionUpdate", "agent_message_chunk"},
          {"content", {{"type", "text"}, {"text", text}}}};
}

TEST(PromptTest, ThePromptGoesOutAsOneTextBlock) {
  FakeACP fake(json::object());
  fake.open();
  base::Result<PromptReceipt> receipt = fake.prompt("a <b> & c");
  ASSERT_TRUE(receipt.has_value()) << receipt.error().message();
  EXPECT_EQ(fake.run.Inputs().back(),
            R"({"id":3,"jsonrpc":"2.0","method":"session/prompt","params":{"prompt":)"
            R"([{"text":"a \u003cb\u003e \u0026 c","type":"text"}],"sessionId":"sess-1"}})"
            "\n");
  EXPECT_EQ(receipt->RequestID, 3);
  EXPECT_EQ(receipt->SessionID, "sess-1");
  EXPECT_EQ(fake.client->Close().message(), "");
}

TEST(PromptTest, UpdatesArriveInOrderWithTheReceipt) {
  json list = {{"sessionUpdate", "agent_message_chunk"},
               {"content", json::array({{{"type", "text"}, {"text", "x"}}})}};
  json tool = {{"sessionUpdate", "tool_call_update"},
               {"toolCallId", "t-1"},
               {"title", "Run"},
               {"status", "completed"}};
  FakeACP fake(
      promptAnswers(json::array({update(chunk("Hel")), update(chunk("lo"), ""), update(list),
                                 update(tool), respond({{"stopReason", " end_turn "}})})));
  fake.open();
  base::Result<PromptReceipt> receipt = fake.prompt();
  ASSERT_TRUE(receipt.has_value()) << receipt.error().message();
  // The stop reason is kept as sent.
  EXPECT_EQ(receipt->StopReason, " end_turn ");
  // The reply is kept as its text; a list of blocks gives none, and is its last piece.
  EXPECT_EQ(receipt->Reply, "Hello");
  EXPECT_EQ(receipt->CutReplyBytes, 0u);
  EXPECT_EQ(receipt->LastReplyPiece, "");
  ASSERT_EQ(receipt->Updates.size(), 1u);
  EXPECT_EQ(receipt->Updates[0],
            (Update{"sess-1", "tool_call_update", "", "t-1", "Run", "completed", tool.dump()}));
  EXPECT_EQ(fake.client->Close().message(), "");
  // Each update was also published, after the session's own, and the queue closed
  // with the connection.
  fake.expectCommandsAnnounced();
  int published = 0;
  while (auto event = fake.client->Events()->TryRecv()) {
    if (!*event) break;
    EXPECT_EQ((*event)->Kind, EventKind::Update);
    ++published;
  }
  EXPECT_EQ(published, 4);
}

// The updates since the last answer belong to the prompt answered next alone. Here
// the agent reads the second prompt before it says anything of the first.
TEST(PromptTest, UpdatesBelongToThePromptAnsweredNext) {
  json endFirst = {{"respond_to", "session/prompt"}, {"result", kEndTurn}};
  FakeACP fake(
      json{{"methods",
            {{"session/prompt",
              json::array({json::array(),
                           json::array({update(chunk("first answer")), endFirst,
                                        update(chunk("second answer")), respond(kEndTurn)})})}}}});
  fake.open();
  std::shared_ptr<PendingPrompt> first = fake.begin("one");
  std::shared_ptr<PendingPrompt> second = fake.begin("two");
  base::Result<PromptReceipt> firstReceipt = fake.client->AwaitPrompt(fake.ctx(), first);
  base::Result<PromptReceipt> secondReceipt = fake.client->AwaitPrompt(fake.ctx(), second);
  ASSERT_TRUE(firstReceipt.has_value()) << firstReceipt.error().message();
  ASSERT_TRUE(secondReceipt.has_value()) << secondReceipt.error().message();
  EXPECT_EQ(firstReceipt->Reply, "first answer");
  EXPECT_EQ(secondReceipt->Reply, "second answer");
  EXPECT_EQ(fake.client->Close().message(), "");
}

// However much the agent sends, a prompt keeps kMaxAnswerBytes of its reply, cut once
// (a later, shorter piece does not fill the gap), and kKeptUpdates other updates; the
// rest is counted. Every update is still published as it came.
TEST(PromptTest, AFloodKeepsABoundedReplyAndTheFirstOtherUpdates) {
  const std::string block(lines::kMaxAnswerBytes / 4, 'r');
  json tool = {{"sessionUpdate", "tool_call_update"}, {"toolCallId", "t-1"}, {"status", "pending"}};
  auto repeated = [](const json& body, int times) {
    return json{{"raw", update(body)["send"].dump() + "\n"}, {"repeat", times}, {"newline", false}};
  };
  constexpr int kTools = static_cast<int>(kKeptUpdates) + 76;
  Options options;
  options.EventBuffer = 1024;
  FakeACP fake(promptAnswers(
                   json::array({update(chunk("<")), repeated(tool, kTools),
                                repeated(chunk(block), 4), update(chunk("x")), respond(kEndTurn)})),
               options);
  fake.open();
  base::Result<PromptReceipt> receipt = fake.prompt();
  ASSERT_TRUE(receipt.has_value()) << receipt.error().message();
  ASSERT_EQ(receipt->Reply.size(), lines::kMaxAnswerBytes);
  EXPECT_TRUE(receipt->Reply == "<" + std::string(lines::kMaxAnswerBytes - 1, 'r'));
  EXPECT_EQ(receipt->CutReplyBytes, 2u);  // One "r", and the "x".
  EXPECT_EQ(receipt->LastReplyPiece, "x");
  EXPECT_EQ(receipt->Updates.size(), kKeptUpdates);
  EXPECT_EQ(receipt->DroppedUpdates, 76u);
  EXPECT_EQ(fake.client->Close().message(), "");
  fake.expectCommandsAnnounced();
  std::size_t published = 0;
  while (auto event = fake.client->Events()->TryRecv()) {
    if (!*event) break;
    ++published;
  }
  EXPECT_EQ(published + fake.client->DroppedEvents(), 1u + kTools + 4u + 1u);
}

TEST(PromptTest, ResultsWithoutAStopReasonFail) {
  struct Case {
    const char* name;
    json result;
    const char* want;
  };
  const Case cases[] = {
      {"Null", nullptr, "acp: protocol violation: session/prompt returned a non-object result"},
      {"Array", json::array(),
       "acp: protocol violation: session/prompt returned a non-object result"},
      {"Empty", json::object(), "acp: protocol violation: session/prompt returned no stopReason"},
      {"Blank",
       {{"stopReason", " "}},
       "acp: protocol violation: session/prompt returned no stopReason"},
      {"NotText",
       {{"stopReason", 1}},
       "acp: protocol violation: session/prompt returned no stopReason"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json scenario = {{"methods",
                      {{"session/prompt", json::array({json::array({respond(c.result)}),
                                                       json::array({respond(kEndTurn)})})}}}};
    FakeACP fake(scenario);
    fake.open();
    base::Result<PromptReceipt> receipt = fake.prompt();
    ASSERT_FALSE(receipt.has_value());
    EXPECT_EQ(receipt.error().message(), c.want);
    // Only that prompt failed.
    EXPECT_TRUE(fake.prompt().has_value());
    EXPECT_EQ(fake.client->Close().message(), "");
  }
}

TEST(PromptTest, AnErrorAnswerKeepsItsCodeMessageAndData) {
  FakeACP fake(promptAnswers(json::array({json{
      {"respond",
       {{"error", {{"code", 5}, {"message", "overloaded"}, {"data", {{"retry", true}}}}}}}}})));
  fake.open();
  base::Result<PromptReceipt> receipt = fake.prompt();
  ASSERT_FALSE(receipt.has_value());
  const auto* rpc = base::As<RPCError>(receipt.error());
  ASSERT_NE(rpc, nullptr);
  EXPECT_EQ(rpc->Method, "session/prompt");
  EXPECT_EQ(rpc->Code, 5);
  EXPECT_EQ(rpc->Message, "overloaded");
  EXPECT_EQ(rpc->Data, R"({"retry":true})");
  EXPECT_EQ(fake.client->Close().message(), "");
}

TEST(PromptTest, AHandleIsAwaitedOnceAndOnlyByItsClient) {
  FakeACP fake(json::object());
  fake.open();
  FakeACP other(json::object());
  other.open();
  std::shared_ptr<PendingPrompt> pending = fake.begin();
  std::shared_ptr<PendingPrompt> foreign = other.begin();
  ASSERT_TRUE(fake.client->AwaitPrompt(base::Context::Background(), pending).has_value());
  for (const std::shared_ptr<PendingPrompt>& handle :
       {pending, foreign, std::shared_ptr<PendingPrompt>()}) {
    base::Result<PromptReceipt> again =
        fake.client->AwaitPrompt(base::Context::Background(), handle);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(),
              "acp: invalid options: pending prompt is nil, foreign, or already awaited");
  }
  EXPECT_TRUE(other.client->AwaitPrompt(base::Context::Background(), foreign).has_value());
}

TEST(PromptTest, PromptsNeedAReadySession) {
  FakeACP fake(json::object());
  ASSERT_TRUE(fake.start().has_value());
  base::Result<std::shared_ptr<PendingPrompt>> pending =
      fake.client->BeginPrompt(base::Context::Background(), "hi", {});
  ASSERT_FALSE(pending.has_value());
  EXPECT_TRUE(base::Is(pending.error(), ErrNoSession));
  EXPECT_TRUE(base::Is(fake.client->Cancel(base::Context::Background()), ErrNoSession));
}

// The agent answered every prompt before the cancel: it sends nothing and says so, as
// the turn ended by itself.
TEST(PromptTest, ACancelAfterEveryAnswerSendsNothing) {
  FakeACP fake(json::object());
  fake.open();
  ASSERT_TRUE(fake.prompt().has_value());
  EXPECT_TRUE(
      base::Is(fake.client->Cancel(base::Context::Background()), prompts::ErrNoPromptRunning));
  for (const std::string& method : fake.methods()) EXPECT_NE(method, "session/cancel");
  EXPECT_EQ(fake.client->Close().message(), "");
}

// The first prompt ends only when the agent is told to cancel it, with `stopReason`;
// the next ends at once.
json cancelEndsThePrompt(const char* stopReason = "cancelled") {
  json onCancel = {{"respond_to", "session/prompt"}, {"result", {{"stopReason", stopReason}}}};
  return {{"methods",
           {{"session/prompt", json::array({json::array(), json::array({respond(kEndTurn)})})},
            {"session/cancel", json::array({json::array({onCancel})})}}}};
}

// Begins a prompt and awaits it under a context that has already ended.
base::Error awaitEndedPrompt(FakeACP& fake) {
  std::shared_ptr<PendingPrompt> pending = fake.begin();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  base::Result<PromptReceipt> receipt = fake.client->AwaitPrompt(ctx, pending);
  return receipt ? base::New("the prompt ended normally") : receipt.error();
}

// Whatever stop reason the agent's answer to the cancel names, the prompt was cancelled:
// an "end_turn" read after the cancel is no end the turn came to by itself.
TEST(PromptCancelTest, TheAgentsAnswerWithinTheGraceAnswersTheCancel) {
  for (const char* stopReason : {"cancelled", "end_turn"}) {
    SCOPED_TRACE(stopReason);
    Options options;
    options.CancelGrace = std::chrono::seconds(30);  // The answer decides, not the grace.
    FakeACP fake(cancelEndsThePrompt(stopReason), options);
    fake.open();
    base::Error err = awaitEndedPrompt(fake);
    EXPECT_EQ(err.message(), "acp: session/prompt canceled: context canceled");
    EXPECT_TRUE(base::Is(err, base::ErrCanceled));
    EXPECT_EQ(fake.received().back(), (json{{"jsonrpc", "2.0"},
                                            {"method", "session/cancel"},
                                            {"params", {{"sessionId", "sess-1"}}}}));
    // The agent still runs and takes the next prompt.
    EXPECT_TRUE(fake.prompt().has_value());
    EXPECT_EQ(fake.client->Close().message(), "");
  }
}

TEST(PromptCancelTest, AnAgentThatIgnoresTheCancelIsStopped) {
  FakeACP fake(promptAnswers(json::array()));
  fake.open();
  base::Error err = awaitEndedPrompt(fake);
  EXPECT_EQ(err.message(), "acp: session/prompt canceled and process stopped: context canceled");
  EXPECT_EQ(fake.methods().back(), "session/cancel");
  // The agent is gone: the next prompt fails with the connection's failure, when it
  // is written or when it is awaited.
  base::Result<std::shared_ptr<PendingPrompt>> next =
      fake.client->BeginPrompt(base::Context::Background(), "again", {});
  base::Error failure;
  if (!next) {
    failure = next.error();
  } else if (auto awaited = fake.client->AwaitPrompt(base::Context::Background(), *next);
             !awaited) {
    failure = awaited.error();
  }
  EXPECT_TRUE(base::Is(failure, ErrConnectionClosed)) << failure.message();
  EXPECT_EQ(fake.client->Close().message(), "");
}

TEST(PromptCancelTest, CancelAsksTheAgentAndTheTurnEndsWithItsAnswer) {
  FakeACP fake(cancelEndsThePrompt());
  fake.open();
  std::shared_ptr<PendingPrompt> pending = fake.begin();
  EXPECT_EQ(fake.client->Cancel(base::Context::Background()).message(), "");
  base::Result<PromptReceipt> receipt =
      fake.client->AwaitPrompt(base::Context::Background(), pending);
  ASSERT_TRUE(receipt.has_value()) << receipt.error().message();
  EXPECT_EQ(receipt->StopReason, "cancelled");
  EXPECT_EQ(fake.client->Close().message(), "");
}

// A stuck agent stops reading its input in the middle of a prompt: "session/cancel"
// could never reach it, so the cancel fails at once, failing the connection, and the
// close cuts the write.
TEST(PromptCancelTest, ACancelBehindAWriteTheAgentNeverReadsFailsAtOnce) {
  testsupport::TempDir sync;
  const std::string began = (sync.path() / "began").string();
  ASSERT_EQ(::mkfifo(began.c_str(), 0600), 0);
  FakeACP fake(promptAnswers(json::array({respond(kEndTurn), json{{"read_bytes", 1}},
                                          json{{"notify", began}}, json{{"hang", true}}})));
  fake.open();
  ASSERT_TRUE(fake.prompt().has_value());
  auto written = base::MakeChan<base::Error>(1);
  std::thread writer([&] {
    base::Result<std::shared_ptr<PendingPrompt>> big =
        fake.client->BeginPrompt(fake.ctx(), std::string(300 << 10, 'x'), {});
    (void)written->TrySend(big ? base::New("the write went through") : big.error());
  });
  EXPECT_EQ(testsupport::ReadFileText(began), "done\n");  // The write began.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  base::Error cancelled = fake.client->Cancel(ctx);
  cancel();
  EXPECT_TRUE(base::Is(cancelled, ErrInputBlocked)) << cancelled.message();
  EXPECT_EQ(fake.client->Close().message(), "");
  writer.join();
  base::Result<std::optional<base::Error>> write = written->TryRecv();
  ASSERT_TRUE(write && *write);
  EXPECT_TRUE(base::Is(**write, ErrConnectionClosed)) << (**write).message();
}

TEST(PromptTest, AClosedConnectionFailsThePromptsInFlight) {
  FakeACP fake(promptAnswers(json::array({json{{"exit", 3}}})));
  fake.open();
  base::Result<PromptReceipt> receipt = fake.prompt();
  ASSERT_FALSE(receipt.has_value());
  EXPECT_EQ(receipt.error().message(), "acp: connection closed: process exited with code 3");
  base::Result<std::shared_ptr<PendingPrompt>> later =
      fake.client->BeginPrompt(base::Context::Background(), "again", {});
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().message(), "acp: connection closed: process exited with code 3");
  EXPECT_EQ(fake.client->Close().message(), "");
}

}  // namespace
}  // namespace velmorrow::internal::acpclient
