// What the vendor adapters (copilot, devin, grok, opencode) share: the options
// every one of them takes, and the checks and copying that turn a vendor's options
// into the ACP client's. Each vendor names its failures after its tool:
// "<tool> acp: ...".
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "velmorrow/internal/acpclient/types.h"

namespace velmorrow::internal::acpclient {

// The options every vendor takes; each vendor's Options adds its own. The timing,
// permission and event fields are copied into the client's Options unchanged, so
// their defaults are the client's.
struct VendorOptions {
  std::string Executable;  // Empty: the tool's own program on the search path.
  std::string Directory;
  std::optional<std::vector<std::string>> Environment;  // Absent: the worker's own.
  std::string Model;
  std::vector<std::string> ExtraArgs;
  std::chrono::nanoseconds ControlTimeout{0};
  std::chrono::nanoseconds CancelGrace{0};
  std::chrono::nanoseconds StopGrace{0};
  acpclient::PermissionHandler PermissionHandler;
  int EventBuffer = 0;
};

enum class ModelForm {
  Plain,              // Not empty, "auto" or "default" (trimmed, compared exactly).
  ProviderQualified,  // As Plain, and holding a "/" ("provider/model").
};

// The client options for a vendor `tool`: the executable (the given one unchecked,
// else `tool` on the search path), the model checked in `form`, the command that
// `buildCommand` makes from the executable, NUL bytes refused in it and in
// `alsoChecked` (values that reach the agent another way), and the rest copied.
// Failures read "<tool> acp: executable is not installed", "<tool> acp: model must
// be an exact non-moving ID" (or "... provider/model ID"), "<tool> acp: argument
// contains NUL". The caller adds its session configuration or classifier.
base::Result<Options> VendorClientOptions(
    std::string_view tool, const VendorOptions& vendor, ModelForm form,
    const std::function<std::vector<std::string>(const std::string& executable)>& buildCommand,
    const std::vector<std::string>& alsoChecked);

}  // namespace velmorrow::internal::acpclient
