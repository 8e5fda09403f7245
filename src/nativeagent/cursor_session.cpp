#include "nativeagent/cursor_session.h"

#include <algorithm>
#include <array>

#include "base/chan.h"
#include "base/sprintf.h"
#include "base/strings.h"
#include "nativeagent/concurrent_session.h"
#include "nativeagent/cursor_hooks.h"
#include "nativeagent/result_waiters.h"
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

// The session's own state, shared by its send, stop and close functions. Its
// destructor closes the client and the bridge and joins every waiter.
class cursorSession {
 public:
  cursorSession(base::Context openCtx, std::shared_ptr<pty::Client> client,
                std::unique_ptr<cursorHookBridge> bridge, cursorTranscriptRoot root)
      : openCtx_(std::move(openCtx)),
        client_(std::move(client)),
        bridge_(std::move(bridge)),
        root_(std::move(root)) {}
  cursorSession(const cursorSession&) = delete;
  cursorSession& operator=(const cursorSession&) = delete;
  ~cursorSession() { (void)close(); }  // A failure here has no one left to hear it.

  const std::shared_ptr<base::Chan<workercore::Result>>& results() const {
    return waiters_.results();
  }

  base::Result<workercore::NativeReceipt> send(const base::Context& ctx,
                                               const std::string& prompt) {
    std::shared_ptr<pty::Pending> pending = TRY(client_->BeginPrompt(ctx, prompt));
    awaitResult(pending);
    return receiptFor(*pending);
  }

  // The interrupted turn still ends with the agent's stop.
  base::Error stop(const base::Context& ctx) { return client_->Cancel(ctx); }

  base::Error close() {
    base::Error err = client_->Close();
    base::Error bridgeErr = bridge_->close();
    waiters_.close();
    return err ? err : bridgeErr;
  }

  // Puts the prompt's one result on the queue once it is known, waiting for room.
  void awaitResult(std::shared_ptr<pty::Pending> pending) {
    waiters_.start([this, pending = std::move(pending)] {
      return turnResult(client_->Await(openCtx_, pending));
    });
  }

 private:
  workercore::Result turnResult(const pty::Awaited& done) const {
    workercore::Result result;
    result.Output = cursorTranscriptOutput(client_->State().TranscriptPath, root_);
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

  const base::Context openCtx_;
  const std::shared_ptr<pty::Client> client_;  // Also held by the bridge.
  const std::unique_ptr<cursorHookBridge> bridge_;
  const cursorTranscriptRoot root_;
  resultWaiters waiters_;  // Last: joined before the rest goes.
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

  base::Result<std::shared_ptr<pty::Pending>> first = client->Start(ctx, turn.Prompt);
  if (!first) {
    (void)client->Close();  // The start failure is the one that matters.
    (void)bridge->close();
    return base::Fail(first.error());
  }
  auto state = std::make_shared<cursorSession>(ctx, std::move(client), std::move(bridge),
                                               std::move(setup.TranscriptRoot));
  state->awaitResult(*first);
  return std::shared_ptr<workercore::Session>(std::make_shared<concurrentSession>(
      state->results(), receiptFor(**first),
      [state](const base::Context& sendCtx, const std::string&, const std::string& text) {
        return state->send(sendCtx, text);
      },
      [state](const base::Context& stopCtx) { return state->stop(stopCtx); },
      [state] { return state->close(); }));
}

}  // namespace nativeagent
