// The process's logger: whole lines on standard error, each written with one
// write(2) so lines from different threads never interleave. Messages begin
// "quorbel-worker: " by the callers' convention; the logger adds only the time.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/sprintf.h"

namespace base {

// Receives one whole line, ending in a line feed. Calls are never concurrent.
using LogSink = std::function<void(std::string_view line)>;

namespace internal {
void WriteLogLine(bool withTime, std::string message);
}

// Logs Sprintf(format, args...) after the local time as "YYYY/MM/DD HH:MM:SS ",
// adding a final line feed when the message lacks one. Safe from any thread;
// blocks while standard error does.
template <class... Args>
void Logf(std::string_view format, const Args&... args) {
  internal::WriteLogLine(/*withTime=*/true, Sprintf(format, args...));
}

// As Logf without the date and time (fatal errors and other plain lines).
template <class... Args>
void LogPlain(std::string_view format, const Args&... args) {
  internal::WriteLogLine(/*withTime=*/false, Sprintf(format, args...));
}

// A sink writing each line to fd with one write(2) (repeated only for the rest of
// a partial write). Write failures are ignored: there is nowhere to report them.
// The descriptor stays the caller's.
LogSink FdLogSink(int fd);

// Sends every line to sink instead of standard error; a null sink restores
// standard error. For tests.
void SetLogSinkForTest(LogSink sink);

}  // namespace base
