// A descriptor that poll(2) can watch for a one-time event: it becomes readable once
// the event is raised and stays readable, so any number of waiters see it.
#pragma once

#include "base/result.h"
#include "base/system/fd.h"

namespace workercontrol {

// Safe from any thread once made, including from a context's callback.
class wakePipe {
 public:
  static base::Result<wakePipe> Make();

  // Makes fd() readable for good. Never blocks; raising it again changes nothing.
  void Raise() const;
  int fd() const { return pipe_.Read.Get(); }

 private:
  explicit wakePipe(base::Pipe pipe) : pipe_(std::move(pipe)) {}
  base::Pipe pipe_;
};

}  // namespace workercontrol
