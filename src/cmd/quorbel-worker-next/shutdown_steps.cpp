/*
 * Each step is popped before it runs, newest first, so a later Run finds nothing.
 */
#include "cmd/quorbel-worker-next/shutdown_steps.h"

namespace cmd {

void shutdownSteps::Run() {
  while (!steps_.empty()) {
    std::function<void()> step = std::move(steps_.back());
    steps_.pop_back();
    step();
  }
}

}  // namespace cmd
