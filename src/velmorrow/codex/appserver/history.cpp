// The receipt of a steered user message: its echo on the event stream raced
// against polls of the thread's history, and an unknown outcome rather than a
// guess when neither confirms it.
#include <chrono>
#include <memory>
#include <optional>

#include "base/concurrency/chan.h"
#include "base/concurrency/select.h"
#include "base/sprintf.h"
#include "velmorrow/codex/appserver/client.h"
#include "velmorrow/codex/appserver/errors.h"
#include "velmorrow/codex/appserver/protocol.h"

namespace velmorrow::codex::appserver {
namespace {

constexpr auto kFirstHistoryCheck = std::chrono::milliseconds(25);
constexpr auto kNextHistoryCheck = std::chrono::milliseconds(50);

std::string clientIDOf(const nlohmann::json& item) {
  return firstString(item, {"clientId", "client_id"});
}

// Whether a history check says "not yet": the poller then checks again.
bool notYet(const base::Error& err) {
  return IsRecovery(err, kUserMessageReceiptPending) ||
         IsRecovery(err, kTurnHistoryIdentityMismatch);
}

// The one turn of the history with this id.
base::Result<const nlohmann::json*> exactTurn(const nlohmann::json& turns,
                                              const std::string& turnID) {
  const nlohmann::json* match = nullptr;
  for (const nlohmann::json& turn : turns) {
    if (!turn.is_object())
      return base::Fail(base::WithDetail(ErrProtocolViolation, "history turn is not an object"));
    if (firstString(turn, {"id", "turnId", "turn_id"}) != turnID) continue;
    if (match != nullptr)
      return base::Fail(
          Recovery(kTurnHistoryIdentityMismatch, "thread/read has duplicate exact turns"));
    match = &turn;
  }
  if (match == nullptr)
    return base::Fail(
        Recovery(kTurnHistoryIdentityMismatch, "thread/read has no matching exact turn"));
  return match;
}

// The one user message of the turn carrying the client message id.
base::Result<const nlohmann::json*> historyUserMessage(const nlohmann::json& turn,
                                                       const std::string& messageID) {
  auto items = turn.find("items");
  if (items == turn.end() || !items->is_array())
    return base::Fail(base::WithDetail(ErrProtocolViolation, "history turn items are missing"));
  const nlohmann::json* match = nullptr;
  for (const nlohmann::json& item : *items) {
    if (!item.is_object())
      return base::Fail(base::WithDetail(ErrProtocolViolation, "history item is not an object"));
    if (canonicalItemType(firstString(item, {"type"})) != "userMessage" ||
        clientIDOf(item) != messageID)
      continue;
    if (match != nullptr)
      return base::Fail(
          Recovery(kUserMessageReceiptInvalid, "history has duplicate message identity"));
    match = &item;
  }
  if (match == nullptr) return base::Fail(Recovery(kUserMessageReceiptPending));
  return match;
}

}  // namespace

Client::userMessageResult Client::confirmUserMessageInHistory(const base::Context& ctx,
                                                              const std::string& messageID,
                                                              const std::string& threadID,
                                                              const std::string& turnID) {
  auto confirm = [&]() -> base::Result<UserMessageReceipt> {
    nlohmann::json answer = TRY(ReadThread(ctx, threadID, /*includeTurns=*/true));
    auto thread = answer.find("thread");
    if (thread == answer.end() || !thread->is_object())
      return base::Fail(base::WithDetail(ErrProtocolViolation, "thread/read.thread is missing"));
    std::string id = firstString(*thread, {"id", "threadId", "thread_id"});
    if (id != threadID)
      return base::Fail(
          Recovery(kThreadIDMismatch, base::Sprintf("expected %q, received %q", threadID, id)));
    auto turns = thread->find("turns");
    if (turns == thread->end() || !turns->is_array())
      return base::Fail(
          base::WithDetail(ErrProtocolViolation, "thread/read.thread.turns is missing"));
    const nlohmann::json* turn = TRY(exactTurn(*turns, turnID));
    const nlohmann::json* item = TRY(historyUserMessage(*turn, messageID));
    std::string itemID = firstString(*item, {"id", "itemId", "item_id"});
    if (itemID.empty())
      return base::Fail(Recovery(kUserMessageReceiptInvalid, "history item id is missing"));
    return UserMessageReceipt{itemID, threadID, turnID};
  };
  auto receipt = confirm();
  if (!receipt) return {{}, receipt.error()};
  return {*receipt, nullptr};
}

Client::userMessageResult Client::waitForUserMessage(const base::Context& ctx,
                                                     const std::string& threadID,
                                                     const std::string& turnID,
                                                     const std::string& messageID) {
  // A wrong echo fails the wait but stays queued for the session to see.
  auto echo = waitEvent(ctx, [&](const Event& event) -> base::Result<bool> {
    if (event.Kind != EventKind::UserMessage || clientIDOf(event.Item) != messageID) return false;
    if (event.ThreadID != threadID || event.TurnID != turnID)
      return base::Fail(Recovery(kUserMessageIdentityMismatch,
                                 base::Sprintf("expected %s/%s, received %s/%s", threadID, turnID,
                                               event.ThreadID, event.TurnID)));
    if (event.ExecutionID().empty())
      return base::Fail(Recovery(kUserMessageReceiptInvalid, "native item id is missing"));
    return true;
  });
  if (!echo) return {{}, echo.error()};
  return {{echo->ExecutionID(), threadID, turnID}, nullptr};
}

base::Result<UserMessageReceipt> Client::waitForUserMessageRecovered(const base::Context& ctx,
                                                                     const std::string& threadID,
                                                                     const std::string& turnID,
                                                                     const std::string& messageID) {
  // An echo that arrived with the steer's answer is taken at once, before any
  // history check could race it.
  {
    auto [now, stop] = base::WithCancel(ctx);
    stop();
    userMessageResult queued = waitForUserMessage(now, threadID, turnID, messageID);
    if (!queued.err) return queued.receipt;
    if (!IsRecovery(queued.err, kEventTimeout)) return base::Fail(queued.err);
  }
  // Ending the child when the wait returns stops the echo waiter and abandons a
  // history check in flight.
  auto [child, stopWaiters] = base::Scoped(base::WithCancel(ctx));
  auto echoes = std::make_shared<base::Chan<userMessageResult>>(1);
  auto checks = std::make_shared<base::Chan<userMessageResult>>(1);
  if (base::Error err = threads_.Start([this, child = child, echoes, threadID, turnID, messageID] {
        (void)echoes->TrySend(waitForUserMessage(child, threadID, turnID, messageID));
      }))
    return base::Fail(Recovery(kUserMessageReceiptOutcomeUnknown, err.message()));
  // A check that cannot start answers with its failure, which ends the wait.
  auto startCheck = [&, child = child] {
    if (base::Error err = threads_.Start([this, child, checks, threadID, turnID, messageID] {
          (void)checks->TrySend(confirmUserMessageInHistory(child, messageID, threadID, turnID));
        }))
      (void)checks->TrySend(userMessageResult{.receipt = {}, .err = err});
  };
  auto unknown = [&ctx] {
    return base::Fail(Recovery(kUserMessageReceiptOutcomeUnknown,
                               ctx.Err() ? ctx.Err().message() : "receipt wait ended"));
  };
  // A history check's verdict: a receipt or a failure to return; nullopt when it says
  // "not yet", or when its request only failed because the wait's context ended.
  auto verdict =
      [&ctx](const userMessageResult& check) -> std::optional<base::Result<UserMessageReceipt>> {
    if (!check.err) return check.receipt;
    if (notYet(check.err)) return std::nullopt;
    if (ctx.Err() && IsRecovery(check.err, kResponseTimeoutOutcomeUnknown)) return std::nullopt;
    return base::Fail(check.err);
  };
  // What the history says once the echo can no longer come.
  auto lastWord = [&]() -> base::Result<UserMessageReceipt> {
    auto check = checks->TryRecv();
    if (!check || !*check) return unknown();
    return verdict(**check).value_or(unknown());
  };
  // The caller's context ended or the wait's own time is up: an echo already
  // there still counts, then the history.
  auto ended = [&]() -> base::Result<UserMessageReceipt> {
    auto late = echoes->TryRecv();
    if (late && *late && !IsRecovery((*late)->err, kEventTimeout)) {
      if (!(*late)->err) return (*late)->receipt;
      return base::Fail((*late)->err);
    }
    return lastWord();
  };

  const auto giveUpAt = std::chrono::steady_clock::now() + receiptTimeout_;
  std::optional<std::chrono::steady_clock::time_point> nextCheck =
      std::chrono::steady_clock::now() + kFirstHistoryCheck;
  for (;;) {
    std::optional<userMessageResult> check, echo;
    base::RecvCase<userMessageResult> checked(*checks, &check);
    base::TimerCase checkDue(nextCheck);
    base::RecvCase<userMessageResult> echoed(*echoes, &echo);
    base::DoneCase cancelled(ctx);
    base::TimerCase givenUp(giveUpAt);
    switch (TRY(base::Select(checked, checkDue, echoed, cancelled, givenUp))) {
      case 0:
        if (auto answer = verdict(*check)) return *answer;
        if (ctx.Err()) return ended();
        nextCheck = std::chrono::steady_clock::now() + kNextHistoryCheck;
        continue;
      case 1:
        nextCheck.reset();  // At most one check at a time.
        startCheck();
        continue;
      case 2:
        if (!echo->err) return echo->receipt;
        if (!IsRecovery(echo->err, kEventTimeout)) return base::Fail(echo->err);
        return lastWord();
      default:
        return ended();
    }
  }
}

}  // namespace velmorrow::codex::appserver
