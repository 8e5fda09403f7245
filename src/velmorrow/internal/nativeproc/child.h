// Our own started child, known by its process id. Until it is reaped the id
// cannot be reused, so reaping and the few direct signals are serialised here.
#pragma once

#include <sys/types.h>

#include <mutex>

#include "base/result.h"

namespace velmorrow::internal::nativeproc {

class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Blocks until the child has exited, leaving it unreaped (a zombie keeps its id).
  // Any thread; returns at once once the child has been reaped.
  void WaitExited() const;
  // Whether the child has exited (or been reaped), without blocking.
  bool Exited() const;
  // Reaps the child and returns its raw wait status; blocks until it exits. Only
  // one thread, the child's owner, may call it, and only once.
  base::Result<int> Reap();
  // Sends sig to the child alone unless it has been reaped; true when sent.
  bool SignalUnlessReaped(int sig);

 private:
  const pid_t pid_;
  mutable std::mutex mu_;  // Held across the final waitpid and kill only, both non-blocking.
  bool reaped_ = false;
};

}  // namespace velmorrow::internal::nativeproc
