// Prompts: starting one, awaiting its end (with the cancel path when the caller
// stops waiting), and cancelling the session's running prompt.
#include <chrono>
#include <shared_mutex>

#include "base/concurrency/chan.h"
#include "base/concurrency/select.h"
#include "base/sprintf.h"
#include "base/text/strings.h"
#include "velmorrow/internal/acpclient/client.h"
#include "velmorrow/internal/acpclient/errors.h"
#include "velmorrow/internal/acpclient/protocol.h"
#include "velmorrow/internal/nativeproc/process.h"

namespace velmorrow::internal::acpclient {

base::Result<std::shared_ptr<PendingPrompt>> Client::BeginPrompt(const base::Context& ctx,
                                                                 std::string_view prompt,
                                                                 const PromptOptions& options) {
  TRY(ctx.Err());
  std::shared_lock sessionLock(sessionMu_);
  TRY(ctx.Err());
  std::shared_ptr<PendingPrompt> pending;
  {
    std::lock_guard lock(mu_);
    if (sessionID_.empty() || !sessionReady_) return base::Fail(ErrNoSession);
    TRY(requestRefusedLocked());
    pending = std::shared_ptr<PendingPrompt>(new PendingPrompt(this, ++nextID_, sessionID_));
    prompts_.Add(pending);
    if (options_.ProviderClassifier) providers_.Open(pending->RequestID(), nowMS());
  }
  promptWrites_.fetch_add(1);
  base::Error err = send(ctx, encodeRequest(pending->RequestID(), "session/prompt",
                                            promptParams(pending->sessionID_, prompt, options)));
  promptWrites_.fetch_sub(1);
  if (err) {
    (void)finishPrompt(pending);
    return base::Fail(err);
  }
  return pending;
}

base::Result<PromptReceipt> Client::AwaitPrompt(const base::Context& ctx,
                                                const std::shared_ptr<PendingPrompt>& pending) {
  if (!pending || !pending->BelongsTo(this) || !pending->Claim()) {
    return base::Fail(
        base::Errorf("%w: pending prompt is nil, foreign, or already awaited", ErrInvalidOptions));
  }
  // An answer delivered just as the connection ended still counts.
  PendingPrompt::Waited waited = pending->Wait(ctx, done_);
  base::Result<nlohmann::json> result = base::Fail(ErrConnectionClosed);
  if (waited.answer) {
    result = std::move(*waited.answer);
  } else if (done_.Fired()) {
    result = base::Fail(connectionError());
  } else {
    result = awaitCancelled(ctx, *pending);
  }
  updateCollector updates = finishPrompt(pending);
  if (!result) return base::Fail(result.error());
  auto reason = result->find("stopReason");
  if (reason == result->end() || !reason->is_string() ||
      base::TrimSpace(reason->get_ref<const std::string&>()).empty()) {
    return base::Fail(
        base::Errorf("%w: session/prompt returned no stopReason", ErrProtocolViolation));
  }
  PromptReceipt receipt;
  receipt.SessionID = pending->sessionID_;
  receipt.RequestID = pending->RequestID();
  receipt.StopReason = reason->get<std::string>();
  updates.MoveInto(receipt);
  return receipt;
}

std::uint64_t Client::AnswerOrder(const PendingPrompt& pending) const {
  std::lock_guard lock(mu_);
  return pending.answerOrder_;
}

updateCollector Client::finishPrompt(const std::shared_ptr<PendingPrompt>& pending) {
  std::lock_guard lock(mu_);
  pending->running_ = false;
  providers_.Close(pending->RequestID(), nowMS());
  providers_.Forget(pending->RequestID());
  prompts_.Remove(pending);
  return std::move(pending->updates_);
}

base::Result<nlohmann::json> Client::awaitCancelled(const base::Context& ctx,
                                                    PendingPrompt& pending) {
  // An answer the agent gave before the cancel (delivered just as ctx ended) is the
  // turn's own end.
  if (base::Result<std::optional<PendingPrompt::Answer>> given = pending.Answers().TryRecv();
      given && *given)
    return std::move(**given);
  // The agent may already be gone, or not be reading its input; the grace, which
  // also bounds the write, decides either way.
  auto [grace, cancelGrace] =
      base::Scoped(base::WithTimeout(base::Context::Background(), options_.CancelGrace));
  (void)send(grace, encodeNotification("session/cancel", cancelParams(pending.sessionID_)));
  std::optional<PendingPrompt::Answer> answer;
  base::RecvCase<PendingPrompt::Answer> answered(pending.Answers(), &answer);
  base::SignalCase ended(done_);
  base::DoneCase graceOver(grace);
  base::Result<std::size_t> fired = base::Select(answered, ended, graceOver);
  // What the agent answers now answers the cancel, whatever stop reason it names ("end_turn"
  // as readily as "cancelled"): the turn was cancelled, not ended by itself.
  if (!fired || *fired != 2)
    return base::Fail(base::Errorf("acp: session/prompt canceled: %w", ctx.Err()));
  nativeproc::OwnedProcess* process = nullptr;
  {
    std::lock_guard lock(mu_);
    process = process_.get();
  }
  if (process) {
    // Whether the stop worked or not, the prompt is over for the caller; a tree
    // that survives it is left to Close.
    (void)process->StopWithIdentity(process->LeaderIdentity(), options_.StopGrace,
                                    std::chrono::nanoseconds(0));
  }
  return base::Fail(
      base::Errorf("acp: session/prompt canceled and process stopped: %w", ctx.Err()));
}

base::Error Client::Cancel(const base::Context& ctx) {
  TRY(ctx.Err());
  std::string sessionID;
  {
    std::lock_guard lock(mu_);
    if (sessionID_.empty()) return ErrNoSession;
    if (!promptRunningLocked()) return prompts::ErrNoPromptRunning;
    sessionID = sessionID_;
  }
  std::string cancel = encodeNotification("session/cancel", cancelParams(sessionID));
  if (promptWrites_.load() == 0) return send(ctx, cancel);
  auto [grace, cancelGrace] = base::Scoped(base::WithTimeout(ctx, options_.CancelGrace));
  base::Error err = send(grace, cancel);
  if (!err || ctx.Err() || !grace.Err() || promptWrites_.load() == 0) return err;
  setReadError(ErrInputBlocked);
  return ErrInputBlocked;
}

}  // namespace velmorrow::internal::acpclient
