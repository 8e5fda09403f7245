#include "nativeagent/claude_session.h"

#include "base/chan.h"
#include "base/sprintf.h"
#include "nativeagent/concurrent_session.h"
#include "nativeagent/result_waiters.h"
#include "nativeagent/results.h"
#include "velmorrow/claude/stream/client.h"
#include "workercore/errors.h"
#include "workercore/result.h"

namespace nativeagent {
namespace {

namespace stream = velmorrow::claude::stream;

workercore::NativeReceipt receiptFor(const stream::Pending& pending) {
  return {base::Sprintf("claude-request-%d", pending.RequestID())};
}

// The session's own state, shared by its send, stop and close functions. Its
// destructor closes the client and joins every waiter.
class claudeSession {
 public:
  claudeSession(base::Context openCtx, std::unique_ptr<stream::Client> client)
      : openCtx_(std::move(openCtx)), client_(std::move(client)) {}
  claudeSession(const claudeSession&) = delete;
  claudeSession& operator=(const claudeSession&) = delete;
  ~claudeSession() { (void)close(); }  // A failure here has no one left to hear it.

  const std::shared_ptr<base::Chan<workercore::Result>>& results() const {
    return waiters_.results();
  }

  base::Result<workercore::NativeReceipt> send(const base::Context& ctx,
                                               const std::string& prompt) {
    std::shared_ptr<stream::Pending> pending = TRY(client_->BeginPrompt(ctx, prompt));
    awaitResult(pending);
    return receiptFor(*pending);
  }

  // The interrupted turn still ends with its own result.
  base::Error stop() { return client_->Cancel(); }

  base::Error close() {
    waiters_.stopWatching();  // The end of the agent's connection is ours from here.
    base::Error err = client_->Close();
    waiters_.close();
    return err;
  }

  // Puts the prompt's one result on the queue once it is known, waiting for room.
  void awaitResult(std::shared_ptr<stream::Pending> pending) {
    waiters_.start([this, pending = std::move(pending)] {
      base::Result<stream::Receipt> receipt = client_->Await(openCtx_, pending);
      return receipt ? idleResult(*receipt)
                     : failedResult("claude_transport", receipt.error(), client_->SessionID());
    });
  }

  // An agent that dies between prompts ends the session.
  void watchAgent() {
    waiters_.watchConnection(client_->Done(), [this] {
      return failedResult("claude_transport", client_->Failure(), client_->SessionID());
    });
  }

 private:
  static workercore::Result idleResult(const stream::Receipt& receipt) {
    workercore::Result result;
    result.Status = "idle";
    result.Output = rawOutput(receipt.Result);
    result.NativeSessionID = receipt.SessionID;
    result.ContextRevision = base::Sprintf("%s:%d", receipt.SessionID, receipt.RequestID);
    return result;
  }

  const base::Context openCtx_;
  const std::unique_ptr<stream::Client> client_;
  resultWaiters waiters_;  // Last: joined before the rest goes.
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
  base::Result<std::shared_ptr<stream::Pending>> first = client->BeginPrompt(ctx, prompt);
  if (!first) {
    (void)client->Close();
    return base::Fail(first.error());
  }
  auto state = std::make_shared<claudeSession>(ctx, std::move(client));
  state->awaitResult(*first);
  state->watchAgent();
  return std::shared_ptr<workercore::Session>(std::make_shared<concurrentSession>(
      state->results(), receiptFor(**first),
      [state](const base::Context& sendCtx, const std::string&, const std::string& text) {
        return state->send(sendCtx, text);
      },
      [state](const base::Context&) { return state->stop(); }, [state] { return state->close(); }));
}

}  // namespace nativeagent
