// The grok agent over ACP ("grok agent ... stdio"): its options and its command
// line, which carries the model and reasoning effort.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "velmorrow/internal/acpclient/client.h"
#include "velmorrow/internal/acpclient/vendor.h"

namespace velmorrow::grok::acp {

// The grok client is the ACP client unchanged.
using Client = internal::acpclient::Client;

struct Options : internal::acpclient::VendorOptions {
  std::string ReasoningEffort;  // Optional; "--reasoning-effort" when given.
  bool AlwaysApprove = false;   // "--always-approve": grok asks no permissions.
};

// Checks the options (executable, model, NUL bytes; "grok acp: ..." failures) and
// builds the client; nothing is started.
base::Result<std::unique_ptr<Client>> New(Options options);

}  // namespace velmorrow::grok::acp
