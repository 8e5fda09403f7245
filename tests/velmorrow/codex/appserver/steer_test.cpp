// Steering a running turn against the fake codex app-server: the receipt comes
// from the echoed user message or from the thread's history, and the outcome is
// reported unknown rather than guessed.
#include <chrono>

#include <gtest/gtest.h>

#include "velmorrow/codex/appserver/client.h"
#include "velmorrow/codex/appserver/errors.h"
#include "velmorrow/codex/appserver/fake_app_server.h"

namespace velmorrow::codex::appserver {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::answer;
using testing_support::failure;
using testing_support::Harness;
using testing_support::send;

// A send action, so the fake emits an item/completed notification for thread t1 and the given turn
// when the action runs.
json itemCompleted(json item, std::string turn = "u1") {
  return send({{"method", "item/completed"},
               {"params", {{"threadId", "t1"}, {"turnId", turn}, {"item", std::move(item)}}}});
}
// A userMessage item whose clientId is filled from the steer request's clientUserMessageId, so it
// matches the steer being sent.
json echo(std::string turn = "u1") {
  return itemCompleted(
      {{"type", "userMessage"}, {"id", "um-1"}, {"clientId", "{{params.clientUserMessageId}}"}},
      turn);
}
// Builds a thread/read answer with `copies` turns, all with id u1 and the same items.
json history(json items, int copies = 1) {
  json turns = json::array();
  for (int i = 0; i < copies; ++i) turns.push_back({{"id", "u1"}, {"items", items}});
  return answer({{"thread", {{"id", "t1"}, {"turns", turns}}}});
}
// History for u1 without the user message, so a read that returns it does not confirm the steer.
const json kPending = history(json::array({{{"type", "agentMessage"}, {"id", "a1"}}}));

// A thread t1 with a running turn u1, and the given steer and history behaviour.
json steering(json steer, json reads = json::array()) {
  json methods = {
      {"thread/start", json::array({json::array({answer({{"thread", {{"id", "t1"}}}})})})},
      {"turn/start", json::array({json::array({answer({{"turn", {{"id", "u1"}}}})})})},
      {"turn/steer", json::array({steer})},
  };
  if (!reads.empty()) methods["thread/read"] = reads;
  return {{"methods", methods}};
}

// The constructor connects, starts thread t1 and turn u1. steer passes empty ids, so the current
// thread and turn are used, as the params in the first test show.
struct SteerHarness : Harness {
  explicit SteerHarness(json scenario, Options options = {}) : Harness(scenario, options) {
    connect();
    EXPECT_TRUE(client->StartThread(ctx(), {}));
    EXPECT_TRUE(client->StartTurn(ctx(), "first", {}));
  }
  base::Result<UserMessageReceipt> steer(const base::Context& ctx = Harness::ctx()) {
    return client->Steer(ctx, "more", "", "");
  }
};

// The steer script emits plan A, the echo and plan B before its answer; the echo is taken as the
// receipt, while A and B stay queued for NextEvent in their first order.
TEST(SteerTest, AnEchoAlreadyQueuedIsTakenAndTheOthersStayInOrder) {
  SteerHarness h(steering(
      json::array({itemCompleted({{"type", "plan"}, {"id", "A"}}), echo(),
                   itemCompleted({{"type", "plan"}, {"id", "B"}}), answer({{"turnId", "u1"}})})));
  auto receipt = h.steer();
  ASSERT_TRUE(receipt) << failure(receipt);
  // The receipt holds the native item id of the echo, then the thread and the turn.
  EXPECT_EQ(*receipt, (UserMessageReceipt{"um-1", "t1", "u1"}));
  json params = h.paramsOf("turn/steer").at(0);
  EXPECT_EQ(params, (json{{"threadId", "t1"},
                          {"expectedTurnId", "u1"},
                          {"input", json::array({{{"type", "text"}, {"text", "more"}}})},
                          {"clientUserMessageId", "velmorrow-1-4"}}));
  EXPECT_EQ(h.client->NextEvent(Harness::ctx())->ExecutionID(), "A");
  EXPECT_EQ(h.client->NextEvent(Harness::ctx())->ExecutionID(), "B");
}

// The echo names turn u2 while u1 was steered; the mismatch fails the steer and the echo is not
// taken from the queue.
TEST(SteerTest, AnEchoForAnotherTurnFailsAndStaysQueued) {
  SteerHarness h(steering(json::array({echo("u2"), answer({{"turnId", "u1"}})})));
  EXPECT_EQ(failure(h.steer()),
            "codex app-server: recovery required: user_message_identity_mismatch: expected t1/u1, "
            "received t1/u2");
  auto event = h.client->NextEvent(Harness::ctx());
  ASSERT_TRUE(event);
  EXPECT_EQ(event->Kind, EventKind::UserMessage);
}

// The snake_case type and client_id still match as the echo, but with no native id the receipt is
// invalid.
TEST(SteerTest, AnEchoWithoutItemIDIsInvalid) {
  SteerHarness h(steering(json::array(
      {itemCompleted({{"type", "user_message"}, {"client_id", "{{params.clientUserMessageId}}"}}),
       answer({{"turnId", "u1"}})})));
  EXPECT_EQ(failure(h.steer()),
            "codex app-server: recovery required: user_message_receipt_invalid: native item id is "
            "missing");
}

// A turnId in the answer that differs from the expected one fails at once, before any history
// read.
TEST(SteerTest, AnotherTurnInTheAnswerFailsWithoutWaiting) {
  SteerHarness h(steering(json::array({answer({{"turnId", "u9"}})})));
  EXPECT_EQ(failure(h.steer()),
            "codex app-server: recovery required: turn_id_mismatch: expected \"u1\", received "
            "\"u9\"");
  EXPECT_TRUE(h.paramsOf("thread/read").empty());
}

// With no echo, the client reads the thread with includeTurns true until a user message with the
// steer's clientId appears in turn u1; here that happens on the third read.
TEST(SteerTest, TheHistoryConfirmsOnTheThirdCheck) {
  json found =
      history(json::array({{{"type", "agentMessage"}, {"id", "a1"}},
                           {{"type", "user_message"},
                            {"id", "hist-1"},
                            {"clientId", "{{last.turn/steer.params.clientUserMessageId}}"}}}));
  SteerHarness h(steering(
      json::array({answer({{"turnId", "u1"}})}),
      json::array({json::array({kPending}), json::array({kPending}), json::array({found})})));
  auto receipt = h.steer();
  ASSERT_TRUE(receipt) << failure(receipt);
  EXPECT_EQ(*receipt, (UserMessageReceipt{"hist-1", "t1", "u1"}));
  std::vector<json> reads = h.paramsOf("thread/read");
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_EQ(reads[0], (json{{"threadId", "t1"}, {"includeTurns", true}}));
}

// A context ending after 300ms while the history is still pending reports the outcome as unknown,
// with the context's error text.
TEST(SteerTest, AContextThatEndsWhilePendingGivesTheUnknownOutcome) {
  SteerHarness h(
      steering(json::array({answer({{"turnId", "u1"}})}), json::array({json::array({kPending})})));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
  auto receipt = h.steer(ctx);
  cancel();
  EXPECT_EQ(failure(receipt),
            "codex app-server: recovery required: user_message_receipt_outcome_unknown: context "
            "deadline exceeded");
}

// Two turns with the same id u1 count as not confirmed yet, so a second read is made and takes the
// single matching turn.
TEST(SteerTest, DuplicateTurnsInTheHistoryMeanNotYet) {
  json found =
      history(json::array({{{"type", "user_message"},
                            {"id", "hist-1"},
                            {"clientId", "{{last.turn/steer.params.clientUserMessageId}}"}}}));
  SteerHarness h(
      steering(json::array({answer({{"turnId", "u1"}})}),
               json::array({json::array({history(json::array(), 2)}), json::array({found})})));
  auto receipt = h.steer();
  ASSERT_TRUE(receipt) << failure(receipt);
  EXPECT_EQ(*receipt, (UserMessageReceipt{"hist-1", "t1", "u1"}));
  EXPECT_EQ(h.paramsOf("thread/read").size(), 2u);
}

// ReceiptTimeout of 300ms ends the wait even though the steer context allows kGenerous.
TEST(SteerTest, TheReceiptWaitIsBoundedEvenWhenTheSenderWaitsLonger) {
  Options options;
  options.ReceiptTimeout = 300ms;
  SteerHarness h(
      steering(json::array({answer({{"turnId", "u1"}})}), json::array({json::array({kPending})})),
      options);
  EXPECT_EQ(failure(h.steer()),
            "codex app-server: recovery required: user_message_receipt_outcome_unknown: receipt "
            "wait ended");
}

// A read answer with no turns fails the steer as a protocol violation rather than being read
// again.
TEST(SteerTest, AMalformedHistoryFailsTheSteer) {
  SteerHarness h(steering(json::array({answer({{"turnId", "u1"}})}),
                          json::array({json::array({answer({{"thread", {{"id", "t1"}}}})})})));
  EXPECT_EQ(failure(h.steer()),
            "codex app-server: protocol violation: thread/read.thread.turns is missing");
}

}  // namespace
}  // namespace velmorrow::codex::appserver
