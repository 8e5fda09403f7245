#include "base/system/log.h"

#include <unistd.h>

#include <ctime>
#include <mutex>

#include "base/system/fd.h"

namespace base {
namespace {

// The local time as Go's log package prints it: "2006/01/02 15:04:05 ".
std::string timePrefix() {
  static std::once_flag zoneLoaded;
  std::call_once(zoneLoaded, [] { tzset(); });
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::size_t length = std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(text, length);
}

struct Logger {
  // Held across the sink's write: ordering whole lines is the lock's only purpose,
  // and it guards nothing else.
  std::mutex mu;
  LogSink sink;
};

Logger& logger() {
  static Logger instance;
  return instance;
}

}  // namespace

namespace internal {

void WriteLogLine(bool withTime, std::string message) {
  std::string line = withTime ? timePrefix() : std::string();
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  Logger& log = logger();
  std::lock_guard lock(log.mu);
  if (log.sink) {
    log.sink(line);
    return;
  }
  static const LogSink standardError = FdLogSink(STDERR_FILENO);
  standardError(line);
}

}  // namespace internal

LogSink FdLogSink(int fd) {
  return [fd](std::string_view line) { (void)WriteAll(fd, line); };
}

void SetLogSinkForTest(LogSink sink) {
  Logger& log = logger();
  std::lock_guard lock(log.mu);
  log.sink = std::move(sink);
}

}  // namespace base
