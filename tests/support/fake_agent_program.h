// One run of a fake agent program from tests/support/fake_agents: its scenario
// written to a file of its own, the command line and environment that start the
// program on it, and the frames the program logged as received.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "support/temp_dir.h"

namespace testsupport {

class FakeAgentRun {
 public:
  // `program` names a file in tests/support/fake_agents ("fake-codex").
  FakeAgentRun(std::string program, const nlohmann::json& scenario);
  FakeAgentRun(const FakeAgentRun&) = delete;
  FakeAgentRun& operator=(const FakeAgentRun&) = delete;

  // The interpreter, the program and `args`.
  std::vector<std::string> Command(const std::vector<std::string>& args) const;
  // NAME=value entries naming the scenario and the frame log; a child started with
  // only these still runs (the interpreter needs nothing else).
  std::vector<std::string> Environment() const;
  // The lines received so far, in order; each is logged before the program acts on
  // it, so after an answer arrived its request is here.
  std::vector<std::string> Frames() const;
  // A folder the test may use, removed with the run.
  const std::filesystem::path& Dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::filesystem::path program_;
};

}  // namespace testsupport
