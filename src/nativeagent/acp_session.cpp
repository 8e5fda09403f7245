#include "nativeagent/acp_session.h"

#include <algorithm>
#include <array>

#include "base/sprintf.h"
#include "base/text/strings.h"
#include "nativeagent/prompt_session.h"
#include "nativeagent/results.h"
#include "velmorrow/copilot/acp/acp.h"
#include "velmorrow/devin/acp/acp.h"
#include "velmorrow/grok/acp/acp.h"
#include "velmorrow/opencode/acp/acp.h"
#include "workercore/errors.h"
#include "workercore/result.h"
#include "workercore/turn.h"

namespace nativeagent {
namespace {

namespace acpclient = velmorrow::internal::acpclient;

using clientResult = base::Result<std::unique_ptr<acpclient::Client>>;

// The options every vendor gets from the turn; the rest keep the client's defaults.
void fillCommon(acpclient::VendorOptions& options, const workercore::Turn& turn, acpSetup setup) {
  options.Executable = std::move(setup.Executable);
  options.Directory = turn.Directory;
  options.Environment = std::move(setup.Environment);
  options.Model = turn.Model;
  bool dangerous = turn.Dangerous;
  options.PermissionHandler =
      [dangerous](const base::Context&,
                  const acpclient::PermissionRequest& request) -> base::Result<std::string> {
    if (dangerous && !request.Options.empty()) return request.Options.front().OptionID;
    return base::Fail(base::New("agent requested permission while dangerous mode is disabled"));
  };
}

clientResult newCopilot(const workercore::Turn& turn, acpSetup setup) {
  velmorrow::copilot::acp::Options options;
  fillCommon(options, turn, std::move(setup));
  options.ReasoningEffort = turn.ThinkingDepth;
  std::unique_ptr<acpclient::Client> client = TRY(velmorrow::copilot::acp::New(std::move(options)));
  return client;
}

clientResult newDevin(const workercore::Turn& turn, acpSetup setup) {
  velmorrow::devin::acp::Options options;
  fillCommon(options, turn, std::move(setup));
  return velmorrow::devin::acp::New(std::move(options));
}

clientResult newGrok(const workercore::Turn& turn, acpSetup setup) {
  velmorrow::grok::acp::Options options;
  fillCommon(options, turn, std::move(setup));
  options.ReasoningEffort = turn.ThinkingDepth;
  return velmorrow::grok::acp::New(std::move(options));
}

clientResult newOpencode(const workercore::Turn& turn, acpSetup setup) {
  velmorrow::opencode::acp::Options options;
  fillCommon(options, turn, std::move(setup));
  return velmorrow::opencode::acp::New(std::move(options));
}

struct vendor {
  std::string_view tool;
  clientResult (*build)(const workercore::Turn&, acpSetup);
};

constexpr std::array<vendor, 4> kVendors = {{
    {"copilot", newCopilot},
    {"devin", newDevin},
    {"grok", newGrok},
    {"opencode", newOpencode},
}};

workercore::NativeReceipt receiptFor(const acpclient::PendingPrompt& pending) {
  return {base::Sprintf("acp-request-%d", pending.RequestID())};
}

// A prompt the agent ended leaves the session idle; one it ended for our cancel
// ("cancelled") is the agent's confirmation of a stop, not a turn that ended by itself
// with its answer.
workercore::Result idleResult(acpclient::PromptReceipt receipt, std::int64_t requestID) {
  workercore::Result result;
  result.Status = receipt.StopReason == "cancelled" ? "stopped" : "idle";
  result.Output = std::move(receipt.Reply);
  result.NativeSessionID = receipt.SessionID;
  result.ContextRevision = base::Sprintf("%s:%d", receipt.SessionID, requestID);
  return result;
}

// One vendor client for the session's life.
class acpPromptClient final : public promptClient {
 public:
  acpPromptClient(std::unique_ptr<acpclient::Client> client, std::string errorType)
      : client_(std::move(client)), errorType_(std::move(errorType)) {}

  base::Result<sentPrompt> begin(const base::Context& ctx, const std::string& prompt) override {
    std::shared_ptr<acpclient::PendingPrompt> pending = TRY(client_->BeginPrompt(ctx, prompt, {}));
    return sentPrompt{
        receiptFor(*pending),
        [this, pending](const base::Context& waitCtx) {
          base::Result<acpclient::PromptReceipt> receipt = client_->AwaitPrompt(waitCtx, pending);
          return receipt ? idleResult(std::move(*receipt), pending->RequestID())
                         : failedResult(errorType_, receipt.error(), client_->SessionID());
        },
        [this, pending] { return client_->AnswerOrder(*pending); }};
  }

  // The prompt then ends with whatever the agent answers. An agent that cannot be
  // told (it died, or it does not read its input within ctx) is stopped by closing
  // its client: once its process group is gone the session is stopped too.
  base::Error stop(const base::Context& ctx) override { return client_->Cancel(ctx); }
  bool closeWhenStopFails() const override { return true; }

  base::Error close() override { return client_->Close(); }

  // An agent that dies between prompts ends the session.
  const base::Signal* connectionEnded() const override { return &client_->Done(); }
  workercore::Result connectionResult() const override {
    return failedResult(errorType_, client_->Failure(), client_->SessionID());
  }

 private:
  const std::unique_ptr<acpclient::Client> client_;
  const std::string errorType_;
};

// Starts the client and makes its session ready for prompts.
base::Error startSession(const base::Context& ctx, acpclient::Client& client,
                         const workercore::Turn& turn) {
  TRY(client.Start(ctx));
  if (!turn.ResumeID.empty()) return client.LoadSession(ctx, turn.ResumeID, {});
  TRY(client.NewSession(ctx, {}));
  return nullptr;
}

}  // namespace

base::Result<std::shared_ptr<workercore::Session>> openACP(const base::Context& ctx,
                                                           const workercore::Turn& turn,
                                                           acpSetup setup) {
  std::string tool = base::LowerASCII(base::TrimSpace(turn.Tool));
  auto found = std::find_if(kVendors.begin(), kVendors.end(),
                            [&tool](const vendor& known) { return known.tool == tool; });
  if (found == kVendors.end())
    return base::Fail(base::Errorf("unsupported agent tool %q", turn.Tool));
  // Until the prompt is sent the turn has not reached the agent, so a failure up to
  // there settles it for certain.
  base::Result<std::unique_ptr<acpclient::Client>> built = found->build(turn, std::move(setup));
  if (!built) return base::Fail(base::Join(built.error(), workercore::ErrAgentSetupRejected));
  std::unique_ptr<acpclient::Client> client = std::move(*built);
  if (base::Error err = startSession(ctx, *client, turn)) {
    (void)client->Close();  // The opening failure is the one that matters.
    return base::Fail(base::Join(err, workercore::ErrAgentSetupRejected));
  }
  // The error type keeps the tool as the turn spelled it, only lower-cased.
  auto prompts = std::make_unique<acpPromptClient>(std::move(client),
                                                   base::LowerASCII(turn.Tool) + "_transport");
  base::Result<sentPrompt> first = prompts->begin(ctx, turn.Prompt);
  return openPromptSession(ctx, std::move(prompts), std::move(first));
}

}  // namespace nativeagent
