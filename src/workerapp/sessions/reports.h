// The reports the start, input and stop paths send.
#pragma once

#include <string>
#include <string_view>

#include "workercore/command.h"
#include "workercore/report.h"

namespace workerapp {

// An error report about the command: the fixed error type and text, and no status
// (the backend client sends it as an "error" output that leaves the session be).
workercore::Report errorReport(const workercore::Command& command, std::string_view errorType,
                               std::string_view message);

// A start or reopening input has its agent running ("idle" for a prewarm). A "start"
// also names the worker, the command's runtime and route generation, itself as the
// start command and the state "native_started".
workercore::Report startupReport(const workercore::Command& command, const std::string& workerID);

// An input reached the agent: status "running", nothing else but the names.
workercore::Report runningReport(const std::string& sessionID, const std::string& commandID);

// A stop that was not handed to a live session.
workercore::Report stopReport(const workercore::Command& command);

}  // namespace workerapp
