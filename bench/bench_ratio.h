// Benchmarks measured beside their baselines in the same run: the console report as
// usual, then each measured benchmark's time per iteration (or a counter it reports) as
// a ratio of its baseline's.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace benchratio {

// A measured benchmark and the baseline it is compared with, by their reported names
// (with suffixes such as "/real_time").
struct Comparison {
  std::string measured;
  std::string baseline;
  // When set, the counter of that name is compared instead of the time per iteration.
  std::string counter{};
};

// The console reporter, also keeping each benchmark's real time per iteration so the
// ratios can be printed after the run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(std::vector<Comparison> comparisons)
      : comparisons_(std::move(comparisons)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      timePerIteration_[run.benchmark_name()] = run.GetAdjustedRealTime();
      for (const auto& [name, counter] : run.counters)
        counters_[run.benchmark_name()][name] = counter.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // One line per comparison whose two sides both ran (a filter may have left one out).
  void PrintRatios() const {
    for (const Comparison& comparison : comparisons_) {
      std::optional<double> measured = figure(comparison.measured, comparison.counter);
      std::optional<double> baseline = figure(comparison.baseline, comparison.counter);
      if (!measured || !baseline || *baseline <= 0) continue;
      if (comparison.counter.empty())
        std::printf("%s takes %.2fx the time of %s\n", comparison.measured.c_str(),
                    *measured / *baseline, comparison.baseline.c_str());
      else
        std::printf("%s has %.2fx the %s of %s\n", comparison.measured.c_str(),
                    *measured / *baseline, comparison.counter.c_str(), comparison.baseline.c_str());
    }
  }

 private:
  // The benchmark's time per iteration, or its counter when one is named.
  std::optional<double> figure(const std::string& benchmark, const std::string& counter) const {
    if (counter.empty()) {
      auto found = timePerIteration_.find(benchmark);
      if (found == timePerIteration_.end()) return std::nullopt;
      return found->second;
    }
    auto run = counters_.find(benchmark);
    if (run == counters_.end()) return std::nullopt;
    auto found = run->second.find(counter);
    if (found == run->second.end()) return std::nullopt;
    return found->second;
  }

  std::vector<Comparison> comparisons_;
  std::map<std::string, double> timePerIteration_;
  std::map<std::string, std::map<std::string, double>> counters_;
};

// A benchmark program's main: runs the benchmarks the command line selects, then
// prints the ratios. Returns the process's exit status.
inline int RunAndCompare(int argc, char** argv, std::vector<Comparison> comparisons) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter(std::move(comparisons));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}

}  // namespace benchratio
