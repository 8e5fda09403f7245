// Figures gathered over repeated rounds of a benchmark run as an experiment: each
// figure's median with its lowest and highest value, the spread a reader weighs the
// median by.
#pragma once

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace benchspread {

// The values of named figures, one per round, printed in the order first added.
class Figures {
 public:
  void Add(const std::string& name, double value) {
    if (!values_.contains(name)) order_.push_back(name);
    values_[name].push_back(value);
  }

  double Median(const std::string& name) const {
    std::vector<double> sorted = values_.at(name);
    std::ranges::sort(sorted);
    const std::size_t middle = sorted.size() / 2;
    return sorted.size() % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
  }

  // One line per figure: "name  median  [lowest - highest]  (n rounds)".
  void Print() const {
    for (const std::string& name : order_) {
      const std::vector<double>& values = values_.at(name);
      auto [lowest, highest] = std::ranges::minmax(values);
      std::printf("%-52s %12.3f  [%.3f - %.3f]  (%zu rounds)\n", name.c_str(), Median(name), lowest,
                  highest, values.size());
    }
  }

 private:
  std::vector<std::string> order_;
  std::map<std::string, std::vector<double>> values_;
};

}  // namespace benchspread
