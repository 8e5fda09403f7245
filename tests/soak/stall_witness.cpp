/*
 * Records late wakes of a background thread as stalls, and samples a followed thread's cumulative
 * run-queue wait from /proc. The witness thread ticks until the stop signal fires, checking each
 * wake's lateness before taking a reading. Stalls and readings grow under one mutex and are read
 * back by Stalls and WaitedForProcessor.
 */
#include "soak/stall_witness.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>

namespace soak {
namespace {

using namespace std::chrono_literals;

constexpr auto kTick = 5ms;
// A wake later than this is the machine's doing: an idle one wakes a sleeper within a
// millisecond or two.
constexpr auto kStalled = 20ms;

// The run-queue wait of thread `pid` so far: the second number of its schedstat.
std::optional<std::chrono::nanoseconds> runQueueWait(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/schedstat");
  long long running = 0;
  long long waiting = 0;
  // Only the second field is kept; an unreadable or missing file gives nullopt, so no reading is
  // stored.
  if (!(file >> running >> waiting)) return std::nullopt;
  return std::chrono::nanoseconds(waiting);
}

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

void StallWitness::Follow(pid_t pid) {
  std::lock_guard lock(mu_);
  followed_ = pid;
}

std::chrono::nanoseconds StallWitness::WaitedForProcessor(pid_t pid, base::Time from,
                                                          base::Time to) const {
  std::lock_guard lock(mu_);
  const Reading* before = nullptr;
  const Reading* after = nullptr;
  // Readings are appended in time order, so before ends as the last one at or before from, and the
  // loop stops at the first at or after to.
  for (const Reading& reading : readings_) {
    if (reading.PID != pid) continue;
    if (reading.At <= from) before = &reading;
    if (reading.At >= to) {
      after = &reading;
      break;
    }
  }
  // Example: cumulative waits of 3ms before and 10ms after give 7ms.
  if (before == nullptr || after == nullptr) return 0ns;
  return after->Waited - before->Waited;
}

void StallWitness::watch() {
  for (;;) {
    const auto due = std::chrono::steady_clock::now() + kTick;
    if (stop_.WaitUntil(due)) return;
    const auto woke = std::chrono::steady_clock::now();
    // Example: due at 100ms, woke at 125ms, so 25ms late, at least kStalled, and recorded.
    if (woke - due >= kStalled) {
      const base::Time to = std::chrono::system_clock::now();
      const auto late = std::chrono::duration_cast<base::Time::duration>(woke - due);
      std::lock_guard lock(mu_);
      // The stall starts where the wake was due, found on the wall clock by taking the lateness
      // off now.
      stalls_.push_back({to - late, to});
    }
    read();
  }
}

void StallWitness::read() {
  pid_t pid = -1;
  {
    std::lock_guard lock(mu_);
    pid = followed_;
  }
  // No thread has been followed yet.
  if (pid < 0) return;
  const std::optional<std::chrono::nanoseconds> waited = runQueueWait(pid);
  if (!waited) return;
  std::lock_guard lock(mu_);
  readings_.push_back({std::chrono::system_clock::now(), pid, *waited});
}

}  // namespace soak
