// The time to close an agent's process group as a session close does (its input
// closed, then the group stopped), for an agent that exits on the interrupt and for
// one that exits as soon as its input ends; with the member table read from /proc
// and, as the baseline, from ps.
#include <benchmark/benchmark.h>

#include <chrono>

#include "base/system/fd.h"
#include "bench_ratio.h"
#include "velmorrow/internal/nativeproc/process.h"
#include "velmorrow/internal/nativeproc/process_table.h"

namespace {

namespace nativeproc = velmorrow::internal::nativeproc;

enum class Agent { ExitsOnInterrupt, ExitsAtOnce };
enum class Table { ProcFs, Ps };

void closeAgent(benchmark::State& state, Agent agent, Table table) {
  nativeproc::Supervision supervision;
  supervision.Table =
      table == Table::ProcFs ? nativeproc::ProcFsProcessTable() : nativeproc::PsProcessTable();
  for (auto _ : state) {
    base::Pipe input = base::MakePipe().value();
    nativeproc::StartRequest request;
    // sleep never reads its input, so only the interrupt ends it; cat ends with it.
    request.Argv = agent == Agent::ExitsOnInterrupt ? std::vector<std::string>{"sleep", "1000"}
                                                    : std::vector<std::string>{"cat"};
    request.Stdin = input.Read.Get();
    auto process = nativeproc::Start(request, supervision).value();
    input.Read.Reset();
    auto started = std::chrono::steady_clock::now();
    input.Write.Reset();
    base::Error err = process->CloseWithOptions(std::chrono::seconds(2), {});
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    if (err) state.SkipWithError(err.message().c_str());
  }
}

BENCHMARK_CAPTURE(closeAgent, ExitsOnInterrupt_ProcFs, Agent::ExitsOnInterrupt, Table::ProcFs)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);
BENCHMARK_CAPTURE(closeAgent, ExitsOnInterrupt_Ps, Agent::ExitsOnInterrupt, Table::Ps)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);
BENCHMARK_CAPTURE(closeAgent, ExitsAtOnce_ProcFs, Agent::ExitsAtOnce, Table::ProcFs)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);
BENCHMARK_CAPTURE(closeAgent, ExitsAtOnce_Ps, Agent::ExitsAtOnce, Table::Ps)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
  return benchratio::RunAndCompare(argc, argv,
                                   {{"closeAgent/ExitsOnInterrupt_ProcFs/iterations:20/manual_time",
                                     "closeAgent/ExitsOnInterrupt_Ps/iterations:20/manual_time"},
                                    {"closeAgent/ExitsAtOnce_ProcFs/iterations:20/manual_time",
                                     "closeAgent/ExitsAtOnce_Ps/iterations:20/manual_time"}});
}
