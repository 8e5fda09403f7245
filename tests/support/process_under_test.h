// A program under test run as a child with its standard input and output on pipes: lines
// from its standard output, what it wrote to standard error, signals and its exit code.
// Standard error goes to an anonymous file, so a chatty child never blocks on it and
// what it wrote so far can be read at any time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/system/fd.h"
#include "support/line_reader.h"

namespace testsupport {

class ProcessUnderTest {
 public:
  // Starts argv (the program first) with exactly `env`, in folder "/"; a start that
  // fails fails the test.
  ProcessUnderTest(std::vector<std::string> argv, std::vector<std::string> env);
  ProcessUnderTest(const ProcessUnderTest&) = delete;
  ProcessUnderTest& operator=(const ProcessUnderTest&) = delete;
  // Kills and reaps the process when the test did not wait for it.
  ~ProcessUnderTest();

  pid_t pid() const { return pid_; }
  void Send(const std::string& line);  // The line and a line feed to its standard input.
  void EndInput();
  // The next line of its standard output; nullopt at its end or after `wait`.
  std::optional<std::string> NextLine(std::chrono::milliseconds wait = std::chrono::seconds(60));
  void Signal(int signal);
  // Waits for the exit: its code, or 128 plus the signal that ended it.
  int Wait();
  // As Wait, but gives up after `bound` (a way out of a hung test) with nullopt; the
  // process is then left running.
  std::optional<int> WaitFor(std::chrono::milliseconds bound);
  // What it has written to standard error so far: everything, after Wait.
  std::string Errors() const;
  // Whether the process has the library mapped.
  bool Maps(std::string_view library) const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  base::UniqueFd input_, output_, errors_;
  std::optional<LineReader> lines_;  // Reads output_.
};

}  // namespace testsupport
