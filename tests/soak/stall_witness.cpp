#include "soak/stall_witness.h"

#include <chrono>

namespace soak {
namespace {

using namespace std::chrono_literals;

constexpr auto kTick = 5ms;
// A wake later than this is the machine's doing: an idle one wakes a sleeper within a
// millisecond or two.
constexpr auto kStalled = 20ms;

}  // namespace

StallWitness::StallWitness() : thread_([this] { watch(); }) {}

StallWitness::~StallWitness() {
  stop_.Fire();
  thread_.join();
}

std::vector<StallWitness::Stall> StallWitness::Stalls() const {
  std::lock_guard lock(mu_);
  return stalls_;
}

void StallWitness::watch() {
  for (;;) {
    const auto due = std::chrono::steady_clock::now() + kTick;
    if (stop_.WaitUntil(due)) return;
    const auto woke = std::chrono::steady_clock::now();
    if (woke - due < kStalled) continue;
    const base::Time to = std::chrono::system_clock::now();
    const auto late = std::chrono::duration_cast<base::Time::duration>(woke - due);
    std::lock_guard lock(mu_);
    stalls_.push_back({to - late, to});
  }
}

}  // namespace soak
