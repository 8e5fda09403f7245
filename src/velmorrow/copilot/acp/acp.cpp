#include "velmorrow/copilot/acp/acp.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/text/strings.h"
#include "velmorrow/internal/acpclient/errors.h"

namespace velmorrow::copilot::acp {
namespace {

namespace acpclient = internal::acpclient;

bool isCompletedToolCall(const acpclient::Update& update) {
  return (update.Kind == "tool_call" || update.Kind == "tool_call_update") &&
         update.Status == "completed";
}

// Copilot's ACP server may end a turn "end_turn" having done nothing at all.
bool producedNothing(const acpclient::PromptReceipt& receipt) {
  // Updates it had to drop, or a reply it had to cut, were not nothing.
  if (receipt.StopReason != "end_turn" || receipt.DroppedUpdates > 0 || receipt.CutReplyBytes > 0)
    return false;
  if (!base::TrimSpace(receipt.Reply).empty()) return false;
  for (const acpclient::Update& update : receipt.Updates) {
    if (isCompletedToolCall(update)) return false;
  }
  return true;
}

// When its model provider refuses the credentials (HTTP 401 or 403), copilot ends the
// turn "end_turn" as any other, its last reply copilot's own: "Error: Authentication
// failed with provider at <URL> (HTTP 401).", then a line naming the key's variables.
constexpr std::string_view kRefusedReply = "Error: Authentication failed with provider ";

// The refusal's first line without "Error: ", when the turn's last reply is one.
std::optional<std::string> refusedCredentials(const acpclient::PromptReceipt& receipt) {
  if (!receipt.LastReplyPiece.starts_with(kRefusedReply)) return std::nullopt;
  std::string_view text = receipt.LastReplyPiece;
  text.remove_prefix(std::string_view("Error: ").size());
  return std::string(base::TrimSpace(text.substr(0, text.find('\n'))));
}

base::Error providerFailure(std::string message) {
  auto failure = std::make_shared<acpclient::ProviderError>();
  failure->Message = std::move(message);
  return base::Error(std::move(failure));
}

}  // namespace

base::Result<acpclient::PromptReceipt> Client::AwaitPrompt(
    const base::Context& ctx, const std::shared_ptr<acpclient::PendingPrompt>& pending) {
  acpclient::PromptReceipt receipt = TRY(acpclient::Client::AwaitPrompt(ctx, pending));
  if (std::optional<std::string> refused = refusedCredentials(receipt))
    return base::Fail(providerFailure(std::move(*refused)));
  if (!producedNothing(receipt)) return receipt;
  return base::Fail(providerFailure(
      "Copilot completed without returning an assistant response or tool result; its ACP "
      "server did not provide a reason"));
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
