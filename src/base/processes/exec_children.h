// Telling the short commands of base::exec::Run apart in a process table: each one
// leads a process group of its own as this process's child, just as an agent does.
#pragma once

#include <set>

namespace base::exec {

// While it lives, remembers every child Run has started that was live when the
// watch began or started since, reaped or not. A process table read while the watch
// lives therefore shows no Run child that Children() leaves out. Safe from any
// thread; watches may overlap.
class ChildWatch {
 public:
  ChildWatch();
  ChildWatch(const ChildWatch&) = delete;
  ChildWatch& operator=(const ChildWatch&) = delete;
  ~ChildWatch();

  // The pids seen so far. Waits for starts in progress (a spawn of a few
  // milliseconds) so that a child already running is never missing.
  std::set<int> Children() const;

 private:
  friend class childRegistry;
  std::set<int> seen_;  // Guarded by the registry's lock.
};

}  // namespace base::exec
