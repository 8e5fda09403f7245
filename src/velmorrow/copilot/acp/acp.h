// The copilot agent over ACP ("copilot --acp --no-auto-update --model M"): its
// options, its command line, which names the model and reasoning effort, as does
// the session configuration where the agent offers them, and a check that a
// finished turn produced something and was not refused by the model provider.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "velmorrow/internal/acpclient/client.h"
#include "velmorrow/internal/acpclient/vendor.h"

namespace velmorrow::copilot::acp {

struct Options : internal::acpclient::VendorOptions {
  // Optional; "--reasoning-effort" and "reasoning_effort" when given.
  std::string ReasoningEffort;
};

// The ACP client whose AwaitPrompt also fails, with an acpclient::ProviderError, a
// turn whose last reply is copilot's report that the model provider refused the
// credentials (its text, first line, is the failure's), and a turn that ended
// "end_turn" with neither a non-blank reply nor a completed tool call (copilot gives
// no reason of its own for such a turn).
class Client final : public internal::acpclient::Client {
 public:
  base::Result<internal::acpclient::PromptReceipt> AwaitPrompt(
      const base::Context& ctx,
      const std::shared_ptr<internal::acpclient::PendingPrompt>& pending) override;

 private:
  friend base::Result<std::unique_ptr<Client>> New(Options options);
  explicit Client(internal::acpclient::Options options)
      : internal::acpclient::Client(std::move(options)) {}
  static base::Result<std::unique_ptr<Client>> create(internal::acpclient::Options options);
};

// Checks the options (executable, model, NUL bytes; "copilot acp: ..." failures)
// and builds the client; nothing is started.
base::Result<std::unique_ptr<Client>> New(Options options);

}  // namespace velmorrow::copilot::acp
