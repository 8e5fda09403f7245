// Telling a command's error report from the reports that speak of its session.
#pragma once

namespace workercore {

struct Report;

// An error report about one command (a start, an input or a stop that failed): no
// status, an error type. It tells the backend of the failure and leaves the session's
// state alone, since the session may well go on (an input its agent refused).
bool IsCommandErrorReport(const Report& report);

}  // namespace workercore
