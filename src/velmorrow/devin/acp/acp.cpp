/*
 * Builds a devin ACP client. The vendor helper checks the options, with the model in plain form,
 * and receives an argv builder. The model is also passed on as session configuration.
 */
#include "velmorrow/devin/acp/acp.h"

namespace velmorrow::devin::acp {

base::Result<std::unique_ptr<Client>> New(Options options) {
  auto command = [&options](const std::string& executable) {
    std::vector<std::string> argv = {executable};
    // Extra arguments come before "acp", so devin reads them as options, not subcommands.
    if (options.SkipWorkspaceTrust) argv.insert(argv.end(), {"--respect-workspace-trust", "false"});
    argv.insert(argv.end(), options.ExtraArgs.begin(), options.ExtraArgs.end());
    argv.push_back("acp");
    return argv;
  };
  internal::acpclient::Options client = TRY(internal::acpclient::VendorClientOptions(
      "devin", options, internal::acpclient::ModelForm::Plain, command, {options.Model}));
  // The model also travels as the session's "model" configuration value.
  client.SessionConfig["model"] = options.Model;
  return Client::New(std::move(client));
}

}  // namespace velmorrow::devin::acp
