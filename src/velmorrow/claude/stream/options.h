// What a claude stream client runs: the program, its folder and environment, and
// the choices that become its command line.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace velmorrow::claude::stream {

struct Options {
  std::string Executable;  // Empty: `claude` found on the search path.
  std::string Directory;   // Empty: the worker's current folder, resolved at New.
  // NAME=value entries; absent: the worker's own environment.
  std::optional<std::vector<std::string>> Environment;
  std::string Model;            // Optional.
  std::string Effort;           // Optional.
  std::string ResumeSessionID;  // Optional; also the first session id the client knows.
  std::string SystemPrompt;     // Optional.
  bool Dangerous = false;
  std::vector<std::string> ExtraArgs;     // Appended to the command line as they are.
  std::chrono::nanoseconds StopGrace{0};  // 0 or less: 2 s.
  int EventBuffer = 0;                    // 0 or less: 128; above 1024: 1024.
};

}  // namespace velmorrow::claude::stream
