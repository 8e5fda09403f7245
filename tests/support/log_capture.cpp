/*
 * Routes the logger's lines into a mutex-guarded vector while the object lives, and restores the
 * default sink in the destructor.
 */
#include "support/log_capture.h"

#include <string_view>

#include "base/system/log.h"

namespace testsupport {

LogCapture::LogCapture() {
  base::SetLogSinkForTest([this](std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  });
}

LogCapture::~LogCapture() { base::SetLogSinkForTest(nullptr); }

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

int LogCapture::Count(const std::string& text) const {
  int count = 0;
  // Counts matching lines, not occurrences: a line holding text twice adds one.
  for (const std::string& line : Lines()) count += line.find(text) != std::string::npos ? 1 : 0;
  return count;
}

}  // namespace testsupport
