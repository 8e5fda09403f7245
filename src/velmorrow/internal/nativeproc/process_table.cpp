#include "velmorrow/internal/nativeproc/process_table.h"

#include <chrono>

#include "base/concurrency/context.h"
#include "base/processes/exec.h"

namespace velmorrow::internal::nativeproc {
namespace {

// A ps run normally takes milliseconds; the bound only keeps a wedged process
// table (a stuck /proc read) from holding a stop forever.
constexpr auto kPsDeadline = std::chrono::seconds(10);
// Enough for a full process listing on a busy machine.
constexpr std::size_t kPsOutputLimit = 8 << 20;

class psProcessTable final : public ProcessTable {
 public:
  base::Result<PsOutput> RunPs(const std::vector<std::string>& args) override {
    base::exec::Command command;
    command.Argv.push_back("ps");
    command.Argv.insert(command.Argv.end(), args.begin(), args.end());
    command.OutputLimit = kPsOutputLimit;
    auto [ctx, cancel] = base::Scoped(base::WithTimeout(base::Context::Background(), kPsDeadline));
    base::Result<base::exec::Output> out = base::exec::Run(ctx, command);
    if (!out) return base::Fail(out.error());
    return PsOutput{out->ExitCode, std::move(out->Stdout), std::move(out->Stderr)};
  }
};

}  // namespace

std::shared_ptr<ProcessTable> PsProcessTable() {
  static const std::shared_ptr<ProcessTable> table = std::make_shared<psProcessTable>();
  return table;
}

std::shared_ptr<ProcessTable> SystemProcessTable() {
#if defined(__linux__)
  return ProcFsProcessTable();
#else
  return PsProcessTable();
#endif
}

}  // namespace velmorrow::internal::nativeproc
