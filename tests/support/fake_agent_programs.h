// The fake agent programs in tests/support/fake_agents, and one scripted run of
// such a program: its scenario file, and the log in which it records its argv,
// environment and input.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace testsupport {

// The path of the fake program `name` (such as "fake-claude") in the source tree.
std::filesystem::path FakeAgentProgram(std::string_view name);

// A scenario for a fake whose variables start with `prefix` ("FAKE_CLAUDE" reads
// FAKE_CLAUDE_SCENARIO and writes FAKE_CLAUDE_LOG).
class FakeAgentRun {
 public:
  FakeAgentRun(std::string prefix, const nlohmann::json& scenario);
  FakeAgentRun(const FakeAgentRun&) = delete;
  FakeAgentRun& operator=(const FakeAgentRun&) = delete;

  // The two variables that point the fake at this run's files.
  std::vector<std::string> Variables() const;
  // This process's environment followed by Variables().
  std::vector<std::string> Environment() const;
  // The fake's log records written whole so far, in order; safe while the fake runs.
  std::vector<nlohmann::json> Log() const;
  // The "input" members of the log, in order.
  std::vector<std::string> Inputs() const;
  // The process id in the fake's start record; 0 when none came within a bound against
  // a hung test.
  int Pid() const;
  const std::filesystem::path& Dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::string prefix_;
};

}  // namespace testsupport
