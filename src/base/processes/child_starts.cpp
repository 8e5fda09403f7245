/*
 * Keeps one shared Signal that stands for the next child start. NextChildStart hands out the
 * current signal under a mutex; AnnounceChildStart swaps in a fresh one and fires the old, so each
 * signal fires once, for the first announcement after it was taken.
 */
#include "base/processes/child_starts.h"

#include <mutex>
#include <utility>

#include "base/concurrency/signal.h"

namespace base {
namespace {

struct childStarts {
  std::mutex mu;
  std::shared_ptr<Signal> next = std::make_shared<Signal>();
};

childStarts& starts() {
  static childStarts instance;
  return instance;
}

}  // namespace

std::shared_ptr<const Signal> NextChildStart() {
  childStarts& all = starts();
  std::lock_guard lock(all.mu);
  return all.next;
}

void AnnounceChildStart() {
  childStarts& all = starts();
  std::shared_ptr<Signal> started = std::make_shared<Signal>();
  {
    std::lock_guard lock(all.mu);
    std::swap(started, all.next);
  }
  // Fired outside the lock: its callbacks may take NextChildStart() again.
  started->Fire();
}

}  // namespace base
