// The platform operations machineid goes through, so tests can feed environments,
// files, command output, home folders and hardware nodes. Replace them at start-up or
// around a test, never while Resolve may be running.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace base {
class Context;
}

namespace machineid {

struct Operations {
  // The operating system's name as Go spells it: "linux", "darwin", ...
  std::function<std::string()> OS{};
  // The value of an environment variable; nullopt when unset.
  std::function<std::optional<std::string>(const std::string& name)> LookupEnv{};
  // A whole regular file's content; anything else (a pipe, a device) is a failure.
  std::function<base::Result<std::string>(const std::string& path)> ReadFile{};
  // The standard output of a command run to its end within ctx; a failed run or a
  // non-zero exit is a failure.
  std::function<base::Result<std::string>(const base::Context& ctx,
                                          const std::vector<std::string>& argv)>
      Output{};
  // The current user's home folder.
  std::function<base::Result<std::string>()> HomeDir{};
  // A 48-bit hardware node (see hardware_node.h).
  std::function<std::uint64_t()> HardwareNode{};
};

// The platform's operations.
Operations DefaultOperations();

// The process-wide slots, holding DefaultOperations() until replaced.
Operations& Ops();

}  // namespace machineid
