// Whether the machine ran the soak's threads when they asked to run. A witness thread
// wakes at a short tick and records each wake that came much later than it asked: a
// span in which a loaded machine held every process back, the worker included.
#pragma once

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

 private:
  void watch();

  base::Signal stop_;
  mutable std::mutex mu_;
  std::vector<Stall> stalls_;
  std::thread thread_;  // Last: it uses everything above.
};

}  // namespace soak
