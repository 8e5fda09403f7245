// The flags of `run`, with their defaults taken from the environment.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/result.h"

namespace cmd {

struct runFlags {
  std::string Name{};        // -name: QUORBEL_WORKER_NAME trimmed, else "worker".
  std::string BackendURL{};  // -backend-url: QUORBEL_API_URL trimmed, else loopback port 8080.
  std::string Token{};       // -token: QUORBEL_TOKEN exactly as set.
  std::string Root{};        // -root: QUORBEL_WORKER_ROOT trimmed, else the working folder.
  std::chrono::nanoseconds PollInterval{};  // -poll-interval: 5 s.
};

// The flags at the front of `arguments` (see flagSet::Parse); values are used as
// given. On failure the parser's message and the usage listing have been written to
// standard error.
base::Result<runFlags> parseRunFlags(const std::vector<std::string>& arguments);

}  // namespace cmd
