// The byte streams the server reads messages from and writes answers to, with the
// file-descriptor forms the entry point uses (standard input, output and error) and tests
// drive through pipes.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "base/result.h"

namespace mcpserve {

class Input {
 public:
  virtual ~Input() = default;
  // Reads up to `size` bytes into `buffer`, blocking until some arrive; 0 means end of input.
  virtual base::Result<std::size_t> Read(char* buffer, std::size_t size) = 0;
  // Waits at most `timeout` for a Read that would not block, reading nothing: false only
  // when the time ran out with nothing to read. The end of input, and a failure that the
  // next Read will meet, count as something to read.
  virtual bool WaitReadable(std::chrono::milliseconds timeout) = 0;
};

class Output {
 public:
  virtual ~Output() = default;
  // Writes all of `bytes` (looping over short writes) or fails.
  virtual base::Error Write(std::string_view bytes) = 0;
};

// Reads a descriptor it does not own; retries interrupted reads and waits.
class FdInput final : public Input {
 public:
  explicit FdInput(int fd) : fd_(fd) {}
  base::Result<std::size_t> Read(char* buffer, std::size_t size) override;
  bool WaitReadable(std::chrono::milliseconds timeout) override;

 private:
  int fd_;
};

// Writes to a descriptor it does not own; retries interrupted and short writes. A closed
// reader end gives EPIPE as a failure (SIGPIPE is ignored process-wide).
class FdOutput final : public Output {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  base::Error Write(std::string_view bytes) override;

 private:
  int fd_;
};

// Diagnostic lines through the process's logger (standard error, no time prefix), so they
// never interleave with other log lines.
class LogOutput final : public Output {
 public:
  base::Error Write(std::string_view bytes) override;
};

}  // namespace mcpserve
