/*
 * Builds the opencode ACP client: the vendor options check with a provider-qualified model, the
 * config environment that carries the model, and the provider error classifier.
 */
#include "velmorrow/opencode/acp/acp.h"

#include "velmorrow/opencode/acp/model_environment.h"
#include "velmorrow/opencode/acp/provider.h"

namespace velmorrow::opencode::acp {

base::Result<std::unique_ptr<Client>> New(Options options) {
  // Places the caller's ExtraArgs after the fixed acp and logging flags, for whichever executable
  // the vendor options resolve.
  auto command = [&options](const std::string& executable) {
    std::vector<std::string> argv = {executable, "acp", "--print-logs", "--log-level", "INFO"};
    argv.insert(argv.end(), options.ExtraArgs.begin(), options.ExtraArgs.end());
    return argv;
  };
  internal::acpclient::Options client = TRY(internal::acpclient::VendorClientOptions(
      "opencode", options, internal::acpclient::ModelForm::ProviderQualified, command,
      {options.Model}));
  client.Environment = TRY(modelEnvironment(options.Environment, options.Model));
  client.ProviderClassifier = classifyProviderEvent;
  return Client::New(std::move(client));
}

}  // namespace velmorrow::opencode::acp
