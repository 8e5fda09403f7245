// One chunk of a child's output, or the failure that ended a stream.
#pragma once

#include <string>

#include "base/error.h"

namespace velmorrow::internal::nativeproc {

struct OutputEvent {
  std::string Stream;  // Where the chunk came from: "stdout", "stderr" or "pty".
  // A copy owned by the receiver; empty for a failure event and for the end of a
  // stream whose last chunks were dropped.
  std::string Data;
  base::Error Err;  // A read failure or ErrNoProgress; null for data.
  // Set on the first chunk of its stream queued after chunks of that stream were
  // dropped, and on that empty end: a line that runs across the gap is torn.
  bool AfterLoss = false;
};

}  // namespace velmorrow::internal::nativeproc
