#include "fw/procid/operations.h"

#include <signal.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "base/processes/exec.h"
#include "base/sprintf.h"
#include "base/system/os_error.h"

namespace procid {
namespace {

// Far above any real table (about 60 bytes a row), so hitting it means something is
// wrong; a cut table is refused rather than read as if some processes had gone.
constexpr std::size_t kPsOutputLimit = 8 << 20;

base::Result<std::string> runPs(const base::Context& ctx, std::vector<std::string> argv) {
  base::exec::Command command;
  command.Argv = std::move(argv);
  command.OutputLimit = kPsOutputLimit;
  base::exec::Output output = TRY(base::exec::Run(ctx, command));
  if (base::Error err = base::exec::ExitError(output)) return base::Fail(err);
  if (output.Cut > 0) return base::Fail(base::Errorf("ps output exceeds %d bytes", kPsOutputLimit));
  return std::move(output.Stdout);
}

}  // namespace

Operations DefaultOperations() {
  Operations ops;
  ops.Kill = [](int pid, int sig) -> base::Error {
    if (::kill(pid, sig) == 0) return nullptr;
    return base::ErrnoError("kill", errno);
  };
  ops.ProcessTable = [](const base::Context& ctx) {
    return runPs(ctx, {"ps", "-A", "-o", "pid=,ppid=,pgid=,stat=,lstart="});
  };
  ops.StartTimeQuery = [](const base::Context& ctx, int pid) {
    return runPs(ctx, {"ps", "-o", "lstart=", "-p", std::to_string(pid)});
  };
  return ops;
}

Operations& Ops() {
  static Operations ops = DefaultOperations();
  return ops;
}

}  // namespace procid
