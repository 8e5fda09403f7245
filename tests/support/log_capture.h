// Collects the process logger's lines for a test, instead of standard error.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

// Sends every log line here while it lives; standard error again afterwards. One at a
// time per process. Safe from any thread.
class LogCapture {
 public:
  LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture();

  std::vector<std::string> Lines() const;
  // How many lines contain text.
  int Count(const std::string& text) const;
  // Whether any line contains text.
  bool Contains(const std::string& text) const { return Count(text) > 0; }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace testsupport
