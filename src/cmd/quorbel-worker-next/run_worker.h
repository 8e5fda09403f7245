// The `run` subcommand: assembles the worker from its flags, environment and state
// files (backend client, agent factory, runtime, ownership manifest, Manager control
// channel) and runs it until it stops.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace cmd {

// Starts the worker in its fixed order and runs the runtime until it returns; then
// undoes start-up in reverse order (control channel, signal handling, runtime,
// backend client, final ownership manifest), also after a failed start-up step. The
// interrupt and terminate signals end the process by their default action until the
// runtime is built; from then on they stop the runtime, and the result is "context
// canceled". Blocks for the worker's whole life.
base::Error runWorker(const std::vector<std::string>& flagArguments);

}  // namespace cmd
