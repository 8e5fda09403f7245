// WaitGroup: waits for a set of tasks to finish, like Go's sync.WaitGroup. The
// owner of the tasks calls Add before starting each one; each task calls Done.
#pragma once

#include <memory>
#include <mutex>

#include "base/concurrency/context.h"
#include "base/concurrency/signal.h"
#include "base/error.h"

namespace base {

// All members are safe from any thread. A group may be reused once it has reached
// zero: the next Add starts a new round.
class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  // Adds delta (which may be negative) to the count of running tasks. Reaching
  // zero releases every waiter. The count never goes below zero: an extra Done is
  // logged and ignored.
  void Add(int delta);
  void Done() { Add(-1); }
  // How many tasks are running now.
  int Count() const;

  // Blocks until the count is zero.
  void Wait() const;
  // Blocks until the count is zero (null) or ctx ends (ctx.Err()).
  Error Wait(const Context& ctx) const;

 private:
  // The current round's signal, or null while the count is zero.
  std::shared_ptr<Signal> round() const;

  mutable std::mutex mu_;
  int count_ = 0;
  // Fired when the count returns to zero; a new one starts each round, so a
  // waiter holds the round it began waiting for.
  std::shared_ptr<Signal> zero_;
};

}  // namespace base
