// The turn an agent is opened for, built from the command that opens it.
#pragma once

#include <string>

#include "workercore/command.h"
#include "workercore/turn.h"

namespace workerapp {

// The command's session, tool, model and options, the prepared working folder, the
// prompt with its attachments, and the command's entry of ToolHomes for its tool
// (empty when absent).
workercore::Turn turnFor(const workercore::Command& command, std::string folder,
                         std::string prompt);

}  // namespace workerapp
