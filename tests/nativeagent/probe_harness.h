// Running the probes against the fake agent programs: the probes take their
// children's environment, their search path and their interpreter from this
// process, so a harness sets those for its lifetime.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_agent_programs.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace nativeagent {

class ProbeHarness {
 public:
  // A scenario for the fake with `prefix`; `commands` are put on the search path as
  // NAME=fake-program pairs ({"codex", "fake-codex"}).
  ProbeHarness(std::string prefix, const nlohmann::json& scenario,
               std::vector<std::pair<std::string, std::string>> commands = {})
      : run(std::move(prefix), scenario), path_(std::getenv("PATH")) {
    for (const std::string& variable : run.Variables()) {
      size_t equals = variable.find('=');
      set(variable.substr(0, equals), variable.substr(equals + 1));
    }
    for (const auto& [name, program] : commands) {
      std::filesystem::path wrapper = bin_.path() / name;
      testsupport::WriteFileText(
          wrapper,
          "#!/bin/sh\nexec " + testsupport::FakeAgentProgram(program).string() + " \"$@\"\n");
      std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    }
    set("PATH", bin_.path().string() + ":" + path_);
    set("QUORBEL_RUNTIME_PYTHON",
        " " + testsupport::FakeAgentProgram("fake-python").string() + " ");
  }
  ProbeHarness(const ProbeHarness&) = delete;
  ProbeHarness& operator=(const ProbeHarness&) = delete;
  ~ProbeHarness() {
    for (const std::string& name : names_) unsetenv(name.c_str());
    setenv("PATH", path_.c_str(), 1);
  }
  // A search path without the fakes or anything else.
  void EmptyPath() { set("PATH", bin_.path().string() + "/none"); }

  testsupport::FakeAgentRun run;

 private:
  void set(const std::string& name, const std::string& value) {
    setenv(name.c_str(), value.c_str(), 1);
    if (name != "PATH") names_.push_back(name);
  }

  testsupport::TempDir bin_;
  std::string path_;
  std::vector<std::string> names_;
};

}  // namespace nativeagent
