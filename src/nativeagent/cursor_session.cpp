#include "nativeagent/cursor_session.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <optional>

#include "base/concurrency/select.h"
#include "base/sprintf.h"
#include "base/text/strings.h"
#include "nativeagent/cursor_hooks.h"
#include "nativeagent/prompt_session.h"
#include "velmorrow/cursor/pty/client.h"
#include "workercore/result.h"
#include "workercore/turn.h"

namespace nativeagent {
namespace {

namespace pty = velmorrow::cursor::pty;

// How often the transcript is read while a stopped turn's reply is not in it yet.
constexpr auto kTranscriptReadEvery = std::chrono::milliseconds(50);

constexpr std::array<std::string_view, 3> kStoppedStatuses = {"canceled", "cancelled",
                                                              "interrupted"};

workercore::NativeReceipt cursorReceipt(std::int64_t requestID) {
  return {base::Sprintf("cursor-request-%d", requestID)};
}

bool stoppedStatus(std::string_view status) {
  std::string lowered = base::LowerASCII(base::TrimSpace(status));
  return std::find(kStoppedStatuses.begin(), kStoppedStatuses.end(), lowered) !=
         kStoppedStatuses.end();
}

// The transport client and the hook bridge that feeds it, for the session's life.
class cursorPromptClient final : public promptClient {
 public:
  cursorPromptClient(std::shared_ptr<pty::Client> client, std::unique_ptr<cursorHookBridge> bridge,
                     cursorTranscriptRoot root, std::chrono::nanoseconds lateReplyWait,
                     bool resumed)
      : client_(std::move(client)),
        bridge_(std::move(bridge)),
        root_(std::move(root)),
        lateReplyWait_(lateReplyWait),
        resumed_(resumed) {}

  // Starts the agent with the prompt as its first.
  base::Result<sentPrompt> start(const base::Context& ctx, const std::string& prompt) {
    std::shared_ptr<pty::Pending> pending = TRY(client_->Start(ctx, prompt));
    return sent(std::move(pending), prompt);
  }

  base::Result<sentPrompt> begin(const base::Context& ctx, const std::string& prompt) override {
    std::shared_ptr<pty::Pending> pending = TRY(client_->BeginPrompt(ctx, prompt));
    return sent(std::move(pending), prompt);
  }

  // A stop ends the oldest prompts: a quick next turn's result must not overtake
  // the result of the turn before it.
  bool endsPromptsInOrder() const override { return true; }

  // The interrupted turn still ends with the agent's stop. A turn whose stop came
  // before the interrupt keeps its wait for its reply: it ended by itself, with that
  // reply as its answer.
  base::Error stop(const base::Context& ctx) override { return client_->Cancel(ctx); }

  base::Error close() override {
    endReplyWaits_.second();
    base::Error err = client_->Close();
    base::Error bridgeErr = bridge_->close();
    return err ? err : bridgeErr;
  }

 private:
  sentPrompt sent(std::shared_ptr<pty::Pending> pending, const std::string& prompt) {
    return sentPrompt{cursorReceipt(pending->RequestID()),
                      [this, pending, prompt](const base::Context& waitCtx) {
                        return turnResult(waitCtx, client_->Await(waitCtx, pending), prompt);
                      }};
  }

  // Prompts the agent took into one turn end with its stop together: that turn's
  // result, reported once, by the wait of the last of them, answers them all.
  std::optional<workercore::Result> turnResult(const base::Context& ctx, const pty::Awaited& done,
                                               const std::string& prompt) const {
    const std::vector<std::int64_t>& together = done.Receipt.Completed;
    if (!together.empty() && together.back() != done.Receipt.RequestID) return std::nullopt;
    workercore::Result result;
    result.Output = reply(ctx, done.Receipt, prompt);
    if (!together.empty()) {
      std::vector<std::string>& answered = result.AnsweredReceipts.emplace();
      for (std::int64_t requestID : together) answered.push_back(cursorReceipt(requestID).ID);
    }
    result.NativeSessionID = done.Receipt.SessionID;
    result.ContextRevision = base::Sprintf("%s:%d", done.Receipt.SessionID, done.Receipt.RequestID);
    // A Stop hook that came before the interrupt ends a turn the agent ended by itself.
    result.EndedByItself = !done.Receipt.Payload.is_null() && !done.Receipt.Interrupted;
    if (!done.Err) {
      result.Status = "idle";
      return result;
    }
    result.Status = stoppedStatus(done.Receipt.Status) ? "stopped" : "error";
    result.ErrorType = "cursor_transport";
    result.ErrorMessage = done.Err.message();
    return result;
  }

  // A stopped turn's reply is the assistant text after its own prompt's user line,
  // which the agent may write after its stop: waited for up to lateReplyWait_, and cut
  // short by the session's close; a reply that never comes is empty. A stop that came
  // after the worker's interrupt answers it: its reply is what the transcript holds then,
  // without a wait, as the stop needs no answer. A turn that ended without a stop, or one
  // of a resumed chat (whose transcript holds earlier turns this client cannot count),
  // has what follows the last user line that holds its prompt now: none when the agent
  // ended before it recorded the prompt, rather than an earlier turn's reply.
  std::string reply(const base::Context& ctx, const pty::Receipt& receipt,
                    const std::string& prompt) const {
    if (receipt.Payload.is_null() || resumed_)
      return cursorTurnReply(client_->State().TranscriptPath, root_,
                             std::numeric_limits<std::uint64_t>::max(), prompt)
          .value_or("");
    const std::chrono::nanoseconds wait =
        receipt.Interrupted ? std::chrono::nanoseconds::zero() : lateReplyWait_;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait);
    for (;;) {
      std::optional<std::string> text =
          cursorTurnReply(receipt.TranscriptPath, root_, receipt.Turn, prompt);
      if (text) return *text;
      base::DoneCase ended(ctx);
      base::DoneCase cut(endReplyWaits_.first);
      base::TimerCase given(deadline);
      base::TimerCase again(std::chrono::steady_clock::now() + kTranscriptReadEvery);
      base::Result<std::size_t> fired = base::Select(ended, cut, given, again);
      if (!fired || *fired != 3) return "";
    }
  }

  const std::shared_ptr<pty::Client> client_;  // Also held by the bridge.
  const std::unique_ptr<cursorHookBridge> bridge_;
  const cursorTranscriptRoot root_;
  const std::chrono::nanoseconds lateReplyWait_;
  const bool resumed_;
  const std::pair<base::Context, base::CancelFunc> endReplyWaits_ =
      base::WithCancel(base::Context::Background());
};

}  // namespace

base::Result<std::shared_ptr<workercore::Session>> openCursor(const base::Context& ctx,
                                                              const workercore::Turn& turn,
                                                              cursorSetup setup) {
  std::unique_ptr<cursorHookBridge> bridge = TRY(cursorHookBridge::New());
  std::vector<std::string> environment = std::move(setup.Environment);
  for (std::string& entry : bridge->environment(turn.SessionID))
    environment.push_back(std::move(entry));

  pty::Options options;
  options.Executable = setup.Executable;
  options.Directory = turn.Directory;
  options.Environment = std::move(environment);
  options.Model = turn.Model;
  options.ResumeSessionID = turn.ResumeID;
  options.Dangerous = turn.Dangerous;
  base::Result<std::unique_ptr<pty::Client>> built = pty::Client::New(std::move(options));
  if (!built) {
    (void)bridge->close();  // The options' failure is the one that matters.
    return base::Fail(built.error());
  }
  std::shared_ptr<pty::Client> client = std::move(*built);
  bridge->setClient(client);

  auto prompts = std::make_unique<cursorPromptClient>(
      std::move(client), std::move(bridge), std::move(setup.TranscriptRoot), setup.LateReplyWait,
      /*resumed=*/!turn.ResumeID.empty());
  base::Result<sentPrompt> first = prompts->start(ctx, turn.Prompt);
  return openPromptSession(ctx, std::move(prompts), std::move(first));
}

}  // namespace nativeagent
