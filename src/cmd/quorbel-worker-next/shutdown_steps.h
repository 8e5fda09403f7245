// The steps that undo start-up, run in reverse order of registration: whatever
// start-up got through is undone, also when a later step failed.
#pragma once

#include <functional>
#include <vector>

namespace cmd {

class shutdownSteps {
 public:
  shutdownSteps() = default;
  shutdownSteps(const shutdownSteps&) = delete;
  shutdownSteps& operator=(const shutdownSteps&) = delete;
  ~shutdownSteps() { Run(); }

  void Add(std::function<void()> step) { steps_.push_back(std::move(step)); }
  // Runs every registered step, the last registered first, once.
  void Run();

 private:
  std::vector<std::function<void()>> steps_;
};

}  // namespace cmd
