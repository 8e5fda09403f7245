// Prompts: starting one, awaiting its end (with the cancel path when the caller
// stops waiting), and cancelling the session's running prompt.
#include <chrono>
#include <shared_mutex>

#include "base/chan.h"
#include "base/select.h"
#include "base/sprintf.h"
#include "base/strings.h"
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
  std::string sessionID;
  {
    std::lock_guard lock(mu_);
    if (sessionID_.empty() || !sessionReady_) return base::Fail(ErrNoSession);
    sessionID = sessionID_;
  }
  auto state = std::make_shared<promptState>();
  begunRequest begun =
      TRY(beginRequest(ctx, "session/prompt", promptParams(sessionID, prompt, options), state));
  return std::shared_ptr<PendingPrompt>(
      new PendingPrompt(std::move(sessionID), begun.id, this, begun.slot, std::move(state)));
}

base::Result<PromptReceipt> Client::AwaitPrompt(const base::Context& ctx,
                                                const std::shared_ptr<PendingPrompt>& pending) {
  if (!pending || pending->client_ != this || pending->awaited_.exchange(true)) {
    return base::Fail(
        base::Errorf("%w: pending prompt is nil, foreign, or already awaited", ErrInvalidOptions));
  }
  std::optional<rpcResponse> response;
  base::RecvCase<rpcResponse> answered(pending->response_, &response);
  base::SignalCase ended(done_);
  base::DoneCase stopped(ctx);
  base::Result<std::size_t> fired = base::Select(answered, ended, stopped);
  if (!(fired && *fired == 0 && response)) {
    // An answer delivered just as the connection ended still counts.
    if (auto late = pending->response_->TryRecv(); late && *late) response = std::move(**late);
  }
  base::Result<nlohmann::json> result = base::Fail(ErrConnectionClosed);
  if (response) {
    result = responseResult("session/prompt", std::move(*response));
  } else if (done_.Fired()) {
    result = base::Fail(connectionError());
  } else {
    result = base::Fail(awaitCancelled(ctx, *pending));
  }
  std::vector<Update> updates;
  {
    std::lock_guard lock(mu_);
    updates = pending->state_->updates;
    active_.erase(pending->requestID_);
    providers_.Close(pending->requestID_, nowMS());
  }
  removePending(pending->requestID_);
  if (!result) return base::Fail(result.error());
  auto reason = result->find("stopReason");
  if (reason == result->end() || !reason->is_string() ||
      base::TrimSpace(reason->get_ref<const std::string&>()).empty()) {
    return base::Fail(
        base::Errorf("%w: session/prompt returned no stopReason", ErrProtocolViolation));
  }
  return PromptReceipt{pending->sessionID_, pending->requestID_, reason->get<std::string>(),
                       std::move(updates)};
}

base::Error Client::awaitCancelled(const base::Context& ctx, const PendingPrompt& pending) {
  // The agent may already be gone, or not be reading its input; the grace, which
  // also bounds the write, decides either way.
  auto [grace, cancelGrace] =
      base::Scoped(base::WithTimeout(base::Context::Background(), options_.CancelGrace));
  (void)send(grace, encodeNotification("session/cancel", cancelParams(pending.sessionID_)));
  base::RecvCase<rpcResponse> answered(pending.response_);  // Its answer is discarded.
  base::SignalCase ended(done_);
  base::DoneCase graceOver(grace);
  base::Result<std::size_t> fired = base::Select(answered, ended, graceOver);
  if (!fired || *fired != 2) return base::Errorf("acp: session/prompt canceled: %w", ctx.Err());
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
  return base::Errorf("acp: session/prompt canceled and process stopped: %w", ctx.Err());
}

base::Error Client::Cancel(const base::Context& ctx) {
  TRY(ctx.Err());
  std::string sessionID;
  {
    std::lock_guard lock(mu_);
    if (sessionID_.empty()) return ErrNoSession;
    sessionID = sessionID_;
  }
  return send(ctx, encodeNotification("session/cancel", cancelParams(sessionID)));
}

}  // namespace velmorrow::internal::acpclient
