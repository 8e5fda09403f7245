#include "workerapp/shutdown_grace.h"

#include <tuple>
#include <utility>

namespace workerapp {

shutdownGrace::shutdownGrace(base::CancelFunc begun, base::CancelFunc abandon,
                             std::chrono::nanoseconds grace)
    : begun_(std::move(begun)),
      abandon_(std::move(abandon)),
      grace_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(grace)) {}

shutdownGrace::~shutdownGrace() {
  std::lock_guard lock(mu_);
  // A callback already under way holds only its own copy of abandon_.
  (void)expiry_.Stop();
}

void shutdownGrace::begin() { (void)deadline(); }

std::chrono::steady_clock::time_point shutdownGrace::deadline() {
  std::chrono::steady_clock::time_point deadline;
  {
    std::lock_guard lock(mu_);
    if (deadline_) return *deadline_;
    deadline = std::chrono::steady_clock::now() + grace_;
    deadline_ = deadline;
    std::tie(timer_, stopTimer_) =
        base::Scoped(base::WithDeadline(base::Context::Background(), deadline));
    expiry_ = base::AfterDone(timer_, abandon_);
  }
  // Outside the lock: what ends with the serving runs its own callbacks here.
  begun_();
  return deadline;
}

}  // namespace workerapp
