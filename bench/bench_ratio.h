// Benchmarks measured beside their baselines in the same run: the console report as
// usual, then each measured benchmark's time per iteration as a ratio of its baseline's.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace benchratio {

// A measured benchmark and the baseline it is compared with, by their reported names
// (with suffixes such as "/real_time").
struct Comparison {
  std::string measured;
  std::string baseline;
};

// The console reporter, also keeping each benchmark's real time per iteration so the
// ratios can be printed after the run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(std::vector<Comparison> comparisons)
      : comparisons_(std::move(comparisons)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Iteration)
        timePerIteration_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }

  // One line per comparison whose two sides both ran (a filter may have left one out).
  void PrintRatios() const {
    for (const Comparison& comparison : comparisons_) {
      auto measured = timePerIteration_.find(comparison.measured);
      auto baseline = timePerIteration_.find(comparison.baseline);
      if (measured == timePerIteration_.end() || baseline == timePerIteration_.end()) continue;
      if (baseline->second <= 0) continue;
      std::printf("%s takes %.2fx the time of %s\n", comparison.measured.c_str(),
                  measured->second / baseline->second, comparison.baseline.c_str());
    }
  }

 private:
  std::vector<Comparison> comparisons_;
  std::map<std::string, double> timePerIteration_;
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
