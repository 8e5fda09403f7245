// Optional capability of a Session whose driver reads the agent's output ahead of the
// results it hands on: at a stop, what it has already read still reaches the runtime.
// The runtime asks for it with dynamic_cast on a session it stops.
#pragma once

#include "base/error.h"

namespace base {
class Context;
}

namespace workercore {

class heldResultsSession {
 public:
  virtual ~heldResultsSession() = default;
  // For a stop the agent confirmed: the driver hands on through Results(), in order,
  // every result it holds from the agent's output read so far, then ends the turn
  // with a result without an event (the agent's own end of the turn when that was
  // read among them, else "stopped"). Nothing more is read from the agent for it, so
  // the runtime waits on the driver only, never on the agent. Blocks until the driver
  // took the request, under ctx. A failure (ctx ended, the session already over) means
  // no such end is coming: only what Results() already holds is there to take.
  virtual base::Error EndTurnAfterHeldResults(const base::Context& ctx) = 0;
};

}  // namespace workercore
