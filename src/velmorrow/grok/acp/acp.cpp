/*
 * Builds a grok ACP client through the shared vendor helper. The argv builder runs "agent" with
 * the model, adds the optional effort and approval flags, then ExtraArgs, and ends with "stdio".
 */
#include "velmorrow/grok/acp/acp.h"

namespace velmorrow::grok::acp {

base::Result<std::unique_ptr<Client>> New(Options options) {
  auto command = [&options](const std::string& executable) {
    // For example, model "m", effort "high" and AlwaysApprove give {exe, "agent", "--no-leader",
    // "--model", "m", "--reasoning-effort", "high", "--always-approve", "stdio"}.
    std::vector<std::string> argv = {executable, "agent", "--no-leader", "--model", options.Model};
    if (!options.ReasoningEffort.empty()) {
      argv.insert(argv.end(), {"--reasoning-effort", options.ReasoningEffort});
    }
    if (options.AlwaysApprove) argv.push_back("--always-approve");
    argv.insert(argv.end(), options.ExtraArgs.begin(), options.ExtraArgs.end());
    argv.push_back("stdio");
    return argv;
  };
  return Client::New(TRY(internal::acpclient::VendorClientOptions(
      "grok", options, internal::acpclient::ModelForm::Plain, command, {})));
}

}  // namespace velmorrow::grok::acp
