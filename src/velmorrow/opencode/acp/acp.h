// The opencode agent over ACP ("opencode acp --print-logs --log-level INFO"): its
// options and command line, the model given through OPENCODE_CONFIG_CONTENT, and
// prompts failed by the provider errors opencode logs on standard error.
#pragma once

#include <memory>

#include "base/result.h"
#include "velmorrow/internal/acpclient/client.h"
#include "velmorrow/internal/acpclient/vendor.h"

namespace velmorrow::opencode::acp {

// The opencode client is the ACP client with opencode's provider-log classifier.
using Client = internal::acpclient::Client;
using Options = internal::acpclient::VendorOptions;

// Checks the options (executable, a provider/model id, NUL bytes, the inherited
// OPENCODE_CONFIG_CONTENT; "opencode acp: ..." failures) and builds the client;
// nothing is started.
base::Result<std::unique_ptr<Client>> New(Options options);

}  // namespace velmorrow::opencode::acp
