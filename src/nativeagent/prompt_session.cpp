#include "nativeagent/prompt_session.h"

#include "base/concurrency/chan.h"
#include "base/concurrency/context.h"
#include "base/concurrency/signal.h"
#include "nativeagent/result_waiters.h"
#include "velmorrow/internal/prompts/tracker.h"
#include "workercore/errors.h"
#include "workercore/initial_receipt_session.h"
#include "workercore/result.h"
#include "workercore/session.h"

namespace nativeagent {
namespace {

// Every operation is safe from any thread. The destructor closes the client and
// joins every waiter.
class promptSession final : public workercore::Session, public workercore::initialReceiptSession {
 public:
  promptSession(base::Context ctx, std::unique_ptr<promptClient> client,
                workercore::NativeReceipt initial)
      : ctx_(std::move(ctx)), client_(std::move(client)), initial_(std::move(initial)) {}
  promptSession(const promptSession&) = delete;
  promptSession& operator=(const promptSession&) = delete;
  ~promptSession() override { (void)Close(); }  // A failure here has no one left to hear it.

  base::Error Close() override {
    waiters_.stopWatching();  // The end of the agent's connection is ours from here.
    base::Error err = client_->close();
    waiters_.close();
    return err;
  }

  std::shared_ptr<base::Chan<workercore::Result>> Results() override { return waiters_.results(); }

  base::Result<workercore::NativeReceipt> Send(const base::Context& ctx, const std::string&,
                                               const std::string& prompt) override {
    sentPrompt sent = TRY(client_->begin(ctx, prompt));
    await(sent);
    return sent.Receipt;
  }

  base::Error Stop(const base::Context& ctx) override {
    // The turn's end waits in the queue: that turn is over, and any later one is
    // interrupted once its end was taken.
    if (waiters_.turnEndQueued()) return workercore::ErrTurnAlreadyOver;
    // Named before the interrupt: by the time the agent confirms it, the stopped turn's
    // result may be queued, and a later prompt's wait the oldest one running.
    const std::optional<std::uint64_t> stopped = waiters_.oldestRunning();
    base::Error err = client_->stop(ctx);
    // The agent had answered every prompt before the interrupt: a wait still running is
    // making that turn's result, which follows; with none, the session was idle and
    // nothing was left to stop.
    if (base::Is(err, velmorrow::internal::prompts::ErrNoPromptRunning))
      return stopped ? workercore::ErrTurnAlreadyOver : nullptr;
    // The stopped turn still ends with its own result, which is queued before the stop
    // returns: the runtime takes what a confirmed stop left queued, and a result still
    // on its way would be lost with the session. An agent that does not give it within
    // the stop's time has only that result to lose.
    if (!err) {
      if (stopped) (void)waiters_.awaitEnd(*stopped, ctx);
      return nullptr;
    }
    if (!client_->closeWhenStopFails()) return err;
    waiters_.stopWatching();
    if (base::Error closeErr = client_->close()) return base::Join(err, closeErr);
    return nullptr;
  }

  workercore::NativeReceipt InitialReceipt() override { return initial_; }

  // Puts the result of the turn that took the prompt on the queue once it is known,
  // waiting for room, unless another prompt of that turn reports it.
  void await(const sentPrompt& sent) {
    waiters_.start(
        [this, wait = sent.Await, receiptID = sent.Receipt.ID] {
          std::optional<workercore::Result> result = wait(ctx_);
          if (result && !result->AnsweredReceipts)
            result->AnsweredReceipts = std::vector<std::string>{receiptID};
          return result;
        },
        sent.AnswerOrder);
  }

  void watchAgent() {
    const base::Signal* ended = client_->connectionEnded();
    if (ended) waiters_.watchConnection(*ended, [this] { return client_->connectionResult(); });
  }

 private:
  const base::Context ctx_;
  const std::unique_ptr<promptClient> client_;
  const workercore::NativeReceipt initial_;
  resultWaiters waiters_{client_->endsPromptsInOrder()};  // Last: joined before the rest goes.
};

}  // namespace

workercore::Result promptClient::connectionResult() const { return {}; }

base::Result<std::shared_ptr<workercore::Session>> openPromptSession(
    const base::Context& ctx, std::unique_ptr<promptClient> client,
    base::Result<sentPrompt> first) {
  if (!first) {
    (void)client->close();  // The prompt's failure is the one that matters.
    return base::Fail(first.error());
  }
  auto session = std::make_shared<promptSession>(ctx, std::move(client), first->Receipt);
  session->await(*first);
  session->watchAgent();
  return std::shared_ptr<workercore::Session>(std::move(session));
}

}  // namespace nativeagent
