// The input of an agent the worker writes to: a pipe whose read end the agent reads
// (as its standard input, or copied into its terminal) and whose write end the
// worker keeps.
#pragma once

#include <memory>

#include "base/result.h"
#include "base/system/fd.h"
#include "velmorrow/internal/nativeproc/process.h"

namespace velmorrow::internal::nativeproc {

// A pipe for an agent's input. The write end, the worker's, does not block, so a
// write can wait for room with poll and give up when its context ends; the read end
// blocks, as the agent expects. Fails with the system call's failure.
base::Result<base::Pipe> MakeInputPipe();

// Starts the request with `input` as the agent's input, in place of request.Stdin.
// The worker's copy of `input` is closed before the call returns, whatever its
// outcome, so only the agent holds that end. Fails as Start does.
base::Result<std::unique_ptr<OwnedProcess>> StartWithInput(StartRequest request,
                                                           base::UniqueFd input);

}  // namespace velmorrow::internal::nativeproc
