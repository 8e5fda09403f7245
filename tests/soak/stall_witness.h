// Whether the machine ran the soak's threads, and the worker's polling thread, when they
// asked to run. A witness thread wakes at a short tick and records each wake that came
// much later than it asked: a span in which a loaded machine held every process back,
// the worker included. At each tick it also reads how long the worker's polling thread
// has waited for a processor (its run-queue wait, from /proc): a loaded machine may hold
// that one thread back while the witness runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "base/concurrency/signal.h"
#include "base/text/time.h"

namespace soak {

class StallWitness {
 public:
  // From when a wake was due to when it came.
  struct Stall {
    base::Time From;
    base::Time To;
  };

  // Starts watching; the destructor stops and joins.
  StallWitness();
  StallWitness(const StallWitness&) = delete;
  StallWitness& operator=(const StallWitness&) = delete;
  ~StallWitness();

  // The stalls seen so far, in order.
  std::vector<Stall> Stalls() const;

  // Follows the polling thread of the worker `pid` from now on: the worker polls on its
  // main thread, whose id is the process's.
  void Follow(pid_t pid);
  // How long the polling thread of the worker `pid` waited for a processor between
  // `from` and `to`, as far as the readings tell: the wait that ended by `to` shows in the
  // first reading after it. Zero when nothing was read (no /proc schedule statistics).
  std::chrono::nanoseconds WaitedForProcessor(pid_t pid, base::Time from, base::Time to) const;

 private:
  // A reading of the followed thread's total run-queue wait.
  struct Reading {
    base::Time At;
    pid_t PID;
    std::chrono::nanoseconds Waited;
  };

  void watch();
  void read();

  base::Signal stop_;
  mutable std::mutex mu_;
  std::vector<Stall> stalls_;
  pid_t followed_ = -1;
  std::vector<Reading> readings_;
  std::thread thread_;  // Last: it uses everything above.
};

}  // namespace soak
