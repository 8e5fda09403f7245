// The devin agent over ACP ("devin ... acp"): its options, its command line and
// the model set as session configuration.
#pragma once

#include <memory>

#include "base/result.h"
#include "velmorrow/internal/acpclient/client.h"
#include "velmorrow/internal/acpclient/vendor.h"

namespace velmorrow::devin::acp {

// The devin client is the ACP client unchanged.
using Client = internal::acpclient::Client;

struct Options : internal::acpclient::VendorOptions {
  // Passes "--respect-workspace-trust false", so devin does not ask whether to
  // trust the folder.
  bool SkipWorkspaceTrust = false;
};

// Checks the options (executable, model, NUL bytes; "devin acp: ..." failures) and
// builds the client; nothing is started.
base::Result<std::unique_ptr<Client>> New(Options options);

}  // namespace velmorrow::devin::acp
