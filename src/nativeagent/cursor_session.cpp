#include "nativeagent/cursor_session.h"

#include <algorithm>
#include <array>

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

constexpr std::array<std::string_view, 3> kStoppedStatuses = {"canceled", "cancelled",
                                                              "interrupted"};

workercore::NativeReceipt receiptFor(const pty::Pending& pending) {
  return {base::Sprintf("cursor-request-%d", pending.RequestID())};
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
                     cursorTranscriptRoot root)
      : client_(std::move(client)), bridge_(std::move(bridge)), root_(std::move(root)) {}

  // Starts the agent with the prompt as its first.
  base::Result<sentPrompt> start(const base::Context& ctx, const std::string& prompt) {
    std::shared_ptr<pty::Pending> pending = TRY(client_->Start(ctx, prompt));
    return sent(std::move(pending));
  }

  base::Result<sentPrompt> begin(const base::Context& ctx, const std::string& prompt) override {
    std::shared_ptr<pty::Pending> pending = TRY(client_->BeginPrompt(ctx, prompt));
    return sent(std::move(pending));
  }

  // A stop ends the oldest prompts: a quick next turn's result must not overtake
  // the result of the turn before it.
  bool endsPromptsInOrder() const override { return true; }

  // The interrupted turn still ends with the agent's stop.
  base::Error stop(const base::Context& ctx) override { return client_->Cancel(ctx); }

  base::Error close() override {
    base::Error err = client_->Close();
    base::Error bridgeErr = bridge_->close();
    return err ? err : bridgeErr;
  }

 private:
  sentPrompt sent(std::shared_ptr<pty::Pending> pending) {
    return sentPrompt{receiptFor(*pending), [this, pending](const base::Context& waitCtx) {
                        return turnResult(client_->Await(waitCtx, pending));
                      }};
  }

  workercore::Result turnResult(const pty::Awaited& done) const {
    workercore::Result result;
    // A turn that ended with a stop has its reply as it stood then; one that ended
    // otherwise has whatever the transcript holds now.
    result.Output = done.Receipt.Reply
                        ? *done.Receipt.Reply
                        : cursorTranscriptOutput(client_->State().TranscriptPath, root_);
    result.NativeSessionID = done.Receipt.SessionID;
    result.ContextRevision = base::Sprintf("%s:%d", done.Receipt.SessionID, done.Receipt.RequestID);
    if (!done.Err) {
      result.Status = "idle";
      return result;
    }
    result.Status = stoppedStatus(done.Receipt.Status) ? "stopped" : "error";
    result.ErrorType = "cursor_transport";
    result.ErrorMessage = done.Err.message();
    return result;
  }

  const std::shared_ptr<pty::Client> client_;  // Also held by the bridge.
  const std::unique_ptr<cursorHookBridge> bridge_;
  const cursorTranscriptRoot root_;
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
  options.ReadReply = [root = setup.TranscriptRoot](const std::string& transcriptPath) {
    return cursorTranscriptOutput(transcriptPath, root);
  };
  base::Result<std::unique_ptr<pty::Client>> built = pty::Client::New(std::move(options));
  if (!built) {
    (void)bridge->close();  // The options' failure is the one that matters.
    return base::Fail(built.error());
  }
  std::shared_ptr<pty::Client> client = std::move(*built);
  bridge->setClient(client);

  auto prompts = std::make_unique<cursorPromptClient>(std::move(client), std::move(bridge),
                                                      std::move(setup.TranscriptRoot));
  base::Result<sentPrompt> first = prompts->start(ctx, turn.Prompt);
  return openPromptSession(ctx, std::move(prompts), std::move(first));
}

}  // namespace nativeagent
