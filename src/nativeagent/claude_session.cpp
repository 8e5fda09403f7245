#include "nativeagent/claude_session.h"

#include "base/sprintf.h"
#include "nativeagent/prompt_session.h"
#include "nativeagent/results.h"
#include "velmorrow/claude/stream/client.h"
#include "workercore/errors.h"
#include "workercore/result.h"

namespace nativeagent {
namespace {

namespace stream = velmorrow::claude::stream;

workercore::NativeReceipt claudeReceipt(std::int64_t requestID) {
  return {base::Sprintf("claude-request-%d", requestID)};
}

// The agent answers the running prompt first and takes the inputs queued meanwhile in
// a later turn, several in one: the result that completes them answers them all, and
// is reported once, by the wait of the last of them.
std::optional<workercore::Result> idleResult(const stream::Receipt& receipt) {
  if (!receipt.Completed.empty() && receipt.Completed.back() != receipt.RequestID)
    return std::nullopt;
  workercore::Result result;
  result.Status = "idle";
  // An aborted stream answers an interrupt; any other result ends a turn claude finished.
  result.EndedByItself = receipt.StopReason != "interrupted";
  result.Output = rawOutput(receipt.Result);
  result.NativeSessionID = receipt.SessionID;
  result.ContextRevision = base::Sprintf("%s:%d", receipt.SessionID, receipt.RequestID);
  std::vector<std::string>& answered = result.AnsweredReceipts.emplace();
  for (std::int64_t requestID : receipt.Completed) answered.push_back(claudeReceipt(requestID).ID);
  return result;
}

// One stream client for the session's life.
class claudePromptClient final : public promptClient {
 public:
  explicit claudePromptClient(std::unique_ptr<stream::Client> client)
      : client_(std::move(client)) {}

  base::Result<sentPrompt> begin(const base::Context& ctx, const std::string& prompt) override {
    std::shared_ptr<stream::Pending> pending = TRY(client_->BeginPrompt(ctx, prompt));
    return sentPrompt{
        claudeReceipt(pending->RequestID()), [this, pending](const base::Context& waitCtx) {
          base::Result<stream::Receipt> receipt = client_->Await(waitCtx, pending);
          return receipt ? idleResult(*receipt)
                         : failedResult(kErrorType, receipt.error(), client_->SessionID());
        }};
  }

  // The interrupted turn still ends with its own result. An agent that cannot be
  // told (it does not read its input) is stopped by closing its client: once its
  // process group is gone the session is stopped too.
  base::Error stop(const base::Context&) override { return client_->Cancel(); }
  bool closeWhenStopFails() const override { return true; }
  // Prompts are taken, and their results come, in the order they were sent.
  bool endsPromptsInOrder() const override { return true; }

  base::Error close() override { return client_->Close(); }

  // An agent that dies between prompts ends the session.
  const base::Signal* connectionEnded() const override { return &client_->Done(); }
  workercore::Result connectionResult() const override {
    return failedResult(kErrorType, client_->Failure(), client_->SessionID());
  }

 private:
  static constexpr std::string_view kErrorType = "claude_transport";
  const std::unique_ptr<stream::Client> client_;
};

}  // namespace

base::Result<std::shared_ptr<workercore::Session>> openClaudeSession(const base::Context& ctx,
                                                                     stream::Options options,
                                                                     const std::string& prompt) {
  base::Result<std::unique_ptr<stream::Client>> built = stream::Client::New(std::move(options));
  if (!built) return base::Fail(base::Join(built.error(), workercore::ErrAgentSetupRejected));
  std::unique_ptr<stream::Client> client = std::move(*built);
  if (base::Error err = client->Start(ctx)) {
    (void)client->Close();  // The start failure is the one that matters.
    return base::Fail(err);
  }
  auto prompts = std::make_unique<claudePromptClient>(std::move(client));
  base::Result<sentPrompt> first = prompts->begin(ctx, prompt);
  return openPromptSession(ctx, std::move(prompts), std::move(first));
}

}  // namespace nativeagent
