/*
 * Turns a vendor adapter's options into the ACP client's: it resolves the executable, checks that
 * the model is exact, builds the command through the caller's function, refuses NUL bytes there
 * and in the extra values, then copies the timing, permission and event fields. Each failure names
 * the tool, and SessionConfig and ProviderClassifier are left at their defaults.
 */
#include "velmorrow/internal/acpclient/vendor.h"

#include "base/processes/spawn.h"
#include "base/sprintf.h"
#include "base/text/strings.h"

namespace velmorrow::internal::acpclient {
namespace {

// A given path is returned unchecked; only an empty one leads to the search-path lookup, whose own
// error is replaced by the tool's message.
base::Result<std::string> vendorExecutable(std::string_view tool, const std::string& given) {
  if (!given.empty()) return given;
  base::Result<std::string> found = base::LookPath(tool);
  if (!found) return base::Fail(base::Errorf("%s acp: executable is not installed", tool));
  return *found;
}

// Moving names are compared after trimming, so " auto " fails either form; in Plain form "m1"
// passes, while ProviderQualified needs a "/" as in "p/m1".
base::Error checkExactModel(std::string_view tool, std::string_view model, ModelForm form) {
  std::string_view trimmed = base::TrimSpace(model);
  bool moving = trimmed.empty() || trimmed == "auto" || trimmed == "default";
  if (form == ModelForm::Plain) {
    if (moving) return base::Errorf("%s acp: model must be an exact non-moving ID", tool);
    return nullptr;
  }
  if (moving || trimmed.find('/') == std::string_view::npos) {
    return base::Errorf("%s acp: model must be an exact provider/model ID", tool);
  }
  return nullptr;
}

base::Error checkNoNUL(std::string_view tool, const std::vector<std::string>& arguments) {
  for (const std::string& argument : arguments) {
    if (argument.find('\0') != std::string::npos) {
      return base::Errorf("%s acp: argument contains NUL", tool);
    }
  }
  return nullptr;
}

}  // namespace

base::Result<Options> VendorClientOptions(
    std::string_view tool, const VendorOptions& vendor, ModelForm form,
    const std::function<std::vector<std::string>(const std::string& executable)>& buildCommand,
    const std::vector<std::string>& alsoChecked) {
  std::string executable = TRY(vendorExecutable(tool, vendor.Executable));
  TRY(checkExactModel(tool, vendor.Model, form));
  std::vector<std::string> command = buildCommand(executable);
  TRY(checkNoNUL(tool, command));
  TRY(checkNoNUL(tool, alsoChecked));
  Options options;
  options.Command = std::move(command);
  options.Directory = vendor.Directory;
  options.Environment = vendor.Environment;
  options.ControlTimeout = vendor.ControlTimeout;
  options.CancelGrace = vendor.CancelGrace;
  options.StopGrace = vendor.StopGrace;
  options.PermissionHandler = vendor.PermissionHandler;
  options.EventBuffer = vendor.EventBuffer;
  return options;
}

}  // namespace velmorrow::internal::acpclient
