// What a Cursor transport client is given: the agent's program, folder,
// environment, model and the few timings a caller may change.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace base {
class Clock;
}

namespace velmorrow::cursor::pty {

struct Options {
  std::string Executable{};  // Empty: "cursor-agent" found on the search path.
  std::string Directory{};   // Empty: the worker's current folder.
  // NAME=value entries; absent: the worker's own environment.
  std::optional<std::vector<std::string>> Environment{};
  std::string Model{};            // An exact catalogue id; required.
  std::string ResumeSessionID{};  // A chat to resume; empty for a new one.
  bool Dangerous = false;         // Run without approvals.
  std::vector<std::string> ExtraArgs{};
  // How long a later prompt waits for the hook session; 0 or less: 30 s.
  std::chrono::nanoseconds ControlTimeout{0};
  // Each step of the stop escalation at Close; 0 or less: 2 s.
  std::chrono::nanoseconds StopGrace{0};
  // The clock of the pause between a typed prompt and its submission; null: the
  // real one.
  base::Clock* Clock = nullptr;
  // Reads a turn's reply from the transcript at this path. Called by NotifyStop
  // before the agent is answered, so the reply is the stopped turn's even when the
  // agent goes straight on to a typed prompt; empty: the reply is not read.
  std::function<std::string(const std::string& transcriptPath)> ReadReply{};
};

}  // namespace velmorrow::cursor::pty
