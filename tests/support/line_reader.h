// Reads whole lines from a descriptor that a program under test writes to, with a bound on
// how long a test waits for one.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace testsupport {

// Reads from a descriptor it does not own, keeping what follows the last line read.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line without its line feed; nullopt at end of input, on a read failure or
  // once `wait` has passed without one.
  std::optional<std::string> Next(std::chrono::milliseconds wait = std::chrono::seconds(30));

 private:
  int fd_;
  std::string pending_;
};

}  // namespace testsupport
