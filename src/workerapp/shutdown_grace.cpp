#include "workerapp/shutdown_grace.h"

#include <tuple>
#include <utility>

namespace workerapp {

shutdownGrace::shutdownGrace(base::CancelFunc abandon, std::chrono::nanoseconds grace)
    : abandon_(std::move(abandon)),
      grace_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(grace)) {}

shutdownGrace::~shutdownGrace() {
  std::lock_guard lock(mu_);
  // A callback already under way holds only its own copy of abandon_.
  (void)expiry_.Stop();
}

void shutdownGrace::begin() { (void)deadline(); }

std::chrono::steady_clock::time_point shutdownGrace::deadline() {
  std::lock_guard lock(mu_);
  if (deadline_) return *deadline_;
  deadline_ = std::chrono::steady_clock::now() + grace_;
  std::tie(timer_, stopTimer_) =
      base::Scoped(base::WithDeadline(base::Context::Background(), *deadline_));
  expiry_ = base::AfterDone(timer_, abandon_);
  return *deadline_;
}

}  // namespace workerapp
