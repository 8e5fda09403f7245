// A real limit on the threads a test may start: the calling thread moves into a new
// group of the kernel's pids controller, so every thread it starts meanwhile counts
// against the group's pids.max and a start past it fails as it would on a machine
// out of processes (EAGAIN).
#pragma once

#include <memory>
#include <string>

#include "base/result.h"

namespace testsupport {

class ThreadPidsLimit {
 public:
  // Moves the calling thread into a fresh group that admits `max` tasks, this thread
  // included. Fails when the machine has no writable per-thread pids controller
  // (cgroup v1), which the caller reports as a skip.
  static base::Result<std::unique_ptr<ThreadPidsLimit>> Enter(int max);
  ThreadPidsLimit(const ThreadPidsLimit&) = delete;
  ThreadPidsLimit& operator=(const ThreadPidsLimit&) = delete;
  // Admits `max` tasks from now on.
  base::Error SetMax(int max);
  // Moves the thread back and removes the group; threads started inside must have
  // ended by then. Must run on the thread that entered.
  ~ThreadPidsLimit();

 private:
  explicit ThreadPidsLimit(std::string group) : group_(std::move(group)) {}
  std::string group_;
};

}  // namespace testsupport
