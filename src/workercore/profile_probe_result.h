// The result of an agent's login-status probe for one profile home.
#pragma once

#include <string>

namespace workercore {

// No JSON form of its own.
struct ProfileProbeResult {
  std::string Status;      // "verified" or "error"
  std::string AuthStatus;  // "authenticated", "unauthenticated" or "error"
  std::string Reason;

  bool operator==(const ProfileProbeResult&) const = default;
};

}  // namespace workercore
