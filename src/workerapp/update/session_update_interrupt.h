// One update stop request handed to one session's loop through its interrupt slot.
#pragma once

#include <memory>
#include <string>

#include "base/concurrency/chan.h"
#include "base/concurrency/context.h"
#include "base/error.h"

namespace workerapp {

struct sessionUpdateInterrupt {
  std::string transitionID;
  // The interrupting control operation's context.
  base::Context ctx = base::Context::Background();
  // The reply: one failure or none; capacity 1.
  std::shared_ptr<base::Chan<base::Error>> done;
};

}  // namespace workerapp
