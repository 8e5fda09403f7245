#include "velmorrow/copilot/acp/acp.h"

#include "base/strings.h"
#include "velmorrow/internal/acpclient/errors.h"

namespace velmorrow::copilot::acp {
namespace {

namespace acpclient = internal::acpclient;

bool isReply(const acpclient::Update& update) {
  return update.Kind == "agent_message" || update.Kind == "agent_message_chunk";
}

bool isCompletedToolCall(const acpclient::Update& update) {
  return (update.Kind == "tool_call" || update.Kind == "tool_call_update") &&
         update.Status == "completed";
}

// Copilot's ACP server may end a turn "end_turn" having done nothing at all.
bool producedNothing(const acpclient::PromptReceipt& receipt) {
  if (receipt.StopReason != "end_turn") return false;
  std::string reply;
  for (const acpclient::Update& update : receipt.Updates) {
    if (isReply(update)) reply += update.Text;
  }
  if (!base::TrimSpace(reply).empty()) return false;
  for (const acpclient::Update& update : receipt.Updates) {
    if (isCompletedToolCall(update)) return false;
  }
  return true;
}

}  // namespace

base::Result<acpclient::PromptReceipt> Client::AwaitPrompt(
    const base::Context& ctx, const std::shared_ptr<acpclient::PendingPrompt>& pending) {
  acpclient::PromptReceipt receipt = TRY(acpclient::Client::AwaitPrompt(ctx, pending));
  if (!producedNothing(receipt)) return receipt;
  auto failure = std::make_shared<acpclient::ProviderError>();
  failure->Message =
      "Copilot completed without returning an assistant response or tool result; its ACP "
      "server did not provide a reason";
  return base::Fail(base::Error(std::move(failure)));
}

base::Result<std::unique_ptr<Client>> Client::create(acpclient::Options options) {
  acpclient::Options checked = TRY(accepted(std::move(options)));
  return std::unique_ptr<Client>(new Client(std::move(checked)));
}

base::Result<std::unique_ptr<Client>> New(Options options) {
  auto command = [&options](const std::string& executable) {
    std::vector<std::string> argv = {executable};
    argv.insert(argv.end(), options.ExtraArgs.begin(), options.ExtraArgs.end());
    // Its sessions may not offer the model as an option to set, so the command line
    // names it.
    argv.insert(argv.end(), {"--acp", "--no-auto-update", "--model", options.Model});
    if (!options.ReasoningEffort.empty())
      argv.insert(argv.end(), {"--reasoning-effort", options.ReasoningEffort});
    return argv;
  };
  acpclient::Options client =
      TRY(acpclient::VendorClientOptions("copilot", options, acpclient::ModelForm::Plain, command,
                                         {options.Model, options.ReasoningEffort}));
  client.SessionConfig["model"] = options.Model;
  if (!options.ReasoningEffort.empty()) {
    client.SessionConfig["reasoning_effort"] = options.ReasoningEffort;
  }
  return Client::create(std::move(client));
}

}  // namespace velmorrow::copilot::acp
