// One chunk of a child's output, or the failure that ended a stream.
#pragma once

#include <string>

#include "base/error.h"

namespace velmorrow::internal::nativeproc {

struct OutputEvent {
  std::string Stream;  // Where the chunk came from: "stdout", "stderr" or "pty".
  std::string Data;    // A copy owned by the receiver; empty for a failure event.
  base::Error Err;     // A read failure or ErrNoProgress; null for data.
};

}  // namespace velmorrow::internal::nativeproc
