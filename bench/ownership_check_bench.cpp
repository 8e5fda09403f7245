// The once-a-second native ownership check of a managed worker, one check per
// iteration, with no agent and with one live agent group (a shell and its child): CPU
// per check, the process's own and that of the ps runs it started, beside the same
// check reading the process table with ps every time (the floor the /proc look must
// beat), measured in the same run. At one check a second, CPU per check is the
// check's CPU each second.
// Writes into $QUORBEL_BENCH_DIR, else a temporary folder in the working directory.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "bench_dir.h"
#include "bench_ratio.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/concurrency/context.h"
#include "base/processes/spawn.h"
#include "cmd/quorbel-worker-next/ownership/native_ownership.h"
#include "cmd/quorbel-worker-next/ownership/process_fingerprint.h"

namespace {

// CPU seconds of this process and of its reaped children.
double cpuSeconds() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage usage{};
    ::getrusage(who, &usage);
    total += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
             static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
  return total;
}

// An agent-like group: a shell leading its own group with a sleeping child.
class AgentGroup {
 public:
  AgentGroup() {
    base::SpawnRequest request;
    request.Argv = {"sh", "-c", "sleep 600 & wait"};
    base::Result<pid_t> pid = base::Spawn(request);
    if (!pid) std::abort();
    leader_ = *pid;
  }
  AgentGroup(const AgentGroup&) = delete;
  AgentGroup& operator=(const AgentGroup&) = delete;
  ~AgentGroup() {
    ::kill(-leader_, SIGKILL);
    ::waitpid(leader_, nullptr, 0);
  }

 private:
  pid_t leader_ = -1;
};

// range(0): 1 with a live agent group; range(1): 1 when every check reads the table.
void BM_OwnershipCheck(benchmark::State& st) {
  std::filesystem::path dir = benchdir::Make("ownership-bench");
  std::unique_ptr<AgentGroup> agent;
  if (st.range(0) == 1) agent = std::make_unique<AgentGroup>();
  cmd::NativeOwnershipOptions options{.Interval = std::chrono::hours(1)};
  if (st.range(1) == 1) options.Processes = procid::Processes;
  auto ownership = cmd::startNativeOwnership(dir.string(), options);
  if (!ownership || !*ownership) std::abort();
  const base::Context ctx = base::Context::Background();
  // The first looks find the group and settle the fingerprint.
  for (int i = 0; i < 3; ++i)
    if ((*ownership)->refresh(ctx, false)) std::abort();
  const double before = cpuSeconds();
  for (auto _ : st)
    if ((*ownership)->refresh(ctx, false)) std::abort();
  st.counters["cpu_ms_per_check"] =
      (cpuSeconds() - before) * 1000 / static_cast<double>(st.iterations());
  (*ownership)->finish();
  ownership->reset();
  agent.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_OwnershipCheck)
    ->ArgNames({"agent", "ps_every_check"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({1, 1})
    ->MinTime(2)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  auto name = [](int agent, int ps) {
    return "BM_OwnershipCheck/agent:" + std::to_string(agent) +
           "/ps_every_check:" + std::to_string(ps) + "/min_time:2.000/real_time";
  };
  return benchratio::RunAndCompare(
      argc, argv,
      {{name(1, 0), name(1, 1), "cpu_ms_per_check"}, {name(0, 0), name(1, 1), "cpu_ms_per_check"}});
}
