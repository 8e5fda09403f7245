/*
 * Finds the fake agent scripts and manages one scripted run. The constructor writes the scenario
 * into a temporary folder, and Variables and Environment name that scenario and a JSON-lines log
 * under the given prefix. Log reads that log back while the fake may still be writing it, and
 * Inputs and Pid are both built on Log.
 */
#include "support/fake_agent_programs.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/system/environment.h"
#include "support/files.h"

namespace testsupport {

std::filesystem::path FakeAgentProgram(std::string_view name) {
  const char* source = std::getenv("QUORBEL_TEST_SOURCE_DIR");
  // An unset variable falls back to QUORBEL_SOURCE_DIR, which is fixed when the test is built.
  std::filesystem::path root = source != nullptr ? source : QUORBEL_SOURCE_DIR;
  return root / "tests" / "support" / "fake_agents" / name;
}

FakeAgentRun::FakeAgentRun(std::string prefix, const nlohmann::json& scenario)
    : prefix_(std::move(prefix)) {
  WriteFileText(dir_.path() / "scenario.json", scenario.dump());
}

std::vector<std::string> FakeAgentRun::Variables() const {
  return {prefix_ + "_SCENARIO=" + (dir_.path() / "scenario.json").string(),
          prefix_ + "_LOG=" + (dir_.path() / "log.jsonl").string()};
}

std::vector<std::string> FakeAgentRun::Environment() const {
  std::vector<std::string> env = base::ProcessEnvironment();
  for (std::string& variable : Variables()) env.push_back(std::move(variable));
  return env;
}

std::vector<nlohmann::json> FakeAgentRun::Log() const {
  std::vector<nlohmann::json> records;
  std::ifstream log(dir_.path() / "log.jsonl");
  // A line without its newline is a record the fake is still writing: not yet a record.
  for (std::string line; std::getline(log, line) && !log.eof();) {
    // Blank lines are skipped. A complete line that is not JSON makes parse throw.
    if (!line.empty()) records.push_back(nlohmann::json::parse(line));
  }
  return records;
}

std::vector<std::string> FakeAgentRun::Inputs() const {
  std::vector<std::string> inputs;
  for (const nlohmann::json& record : Log()) {
    if (record.contains("input")) inputs.push_back(record["input"].get<std::string>());
  }
  return inputs;
}

int FakeAgentRun::Pid() const {
  // Rereads the whole log every millisecond for up to 30 seconds. It returns the first record with
  // a positive "pid", so a record with pid 0 or no pid is passed over.
  for (auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       std::chrono::steady_clock::now() < giveUp;
       std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
    for (const nlohmann::json& record : Log())
      if (int pid = record.value("pid", 0); pid > 0) return pid;
  }
  return 0;
}

}  // namespace testsupport
