/*
 * Prepares one run of a fake agent script. The constructor writes the scenario JSON into the run's
 * own temporary folder. Command builds the argv that runs the script under a fixed python3.
 * Environment points the script at that scenario and at a frames.log in the same folder, and
 * Frames reads that log back one line at a time.
 */
#include "support/fake_agent_program.h"

#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/files.h"

namespace testsupport {
namespace {

// The system interpreter: a version manager's shim on the search path costs a second
// per start on a busy machine.
constexpr const char* kPython = "/usr/bin/python3";

// When the variable is missing, the test is marked failed but keeps going. The empty path makes
// program_ just the bare program name.
std::filesystem::path fakeAgentsDir() {
  const char* source = std::getenv("QUORBEL_TEST_SOURCE_DIR");
  if (source == nullptr) {
    ADD_FAILURE() << "QUORBEL_TEST_SOURCE_DIR is not set; run the test through ctest";
    return {};
  }
  return std::filesystem::path(source) / "tests" / "support" / "fake_agents";
}

}  // namespace

FakeAgentRun::FakeAgentRun(std::string program, const nlohmann::json& scenario)
    : program_(fakeAgentsDir() / program) {
  WriteFileText(dir_.path() / "scenario.json", scenario.dump());
}

std::vector<std::string> FakeAgentRun::Command(const std::vector<std::string>& args) const {
  std::vector<std::string> command = {kPython, program_.string()};
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

std::vector<std::string> FakeAgentRun::Environment() const {
  return {"FAKE_AGENT_SCENARIO=" + (dir_.path() / "scenario.json").string(),
          "FAKE_AGENT_LOG=" + (dir_.path() / "frames.log").string()};
}

std::vector<std::string> FakeAgentRun::Frames() const {
  std::vector<std::string> frames;
  // If the log does not exist yet, it reads as an empty string, so the result is no frames rather
  // than an error.
  std::istringstream log(ReadFileText(dir_.path() / "frames.log").value_or(""));
  for (std::string line; std::getline(log, line);) frames.push_back(line);
  return frames;
}

}  // namespace testsupport
