// Reaps a started child that this library will not supervise, so it never
// lingers as a zombie; owned by the OwnershipError that reports the child.
#pragma once

#include <sys/types.h>

#include <thread>

#include "base/concurrency/signal.h"
#include "velmorrow/internal/nativeproc/child.h"

namespace velmorrow::internal::nativeproc {

class orphanReaper {
 public:
  // Starts the reaping thread.
  explicit orphanReaper(pid_t pid);
  orphanReaper(const orphanReaper&) = delete;
  orphanReaper& operator=(const orphanReaper&) = delete;
  // Kills the child when it still runs (nobody can watch it any more), then joins.
  ~orphanReaper();

  const base::Signal& Reaped() const { return reaped_; }

 private:
  Child child_;
  base::Signal reaped_;
  std::thread thread_;  // Last: starts after, and is gone before, what it uses.
};

}  // namespace velmorrow::internal::nativeproc
