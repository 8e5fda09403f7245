/*
 * Assembles the key-value runtime description the worker registers with. It holds fixed protocol
 * identifiers, the version, the mode repeated under three keys, and a runtime id taken from the
 * environment or built from the pid and wall-clock nanoseconds. The manager's instance id and
 * version are added only when their variables are non-empty.
 */
#include "cmd/quorbel-worker-next/registration/runtime_info.h"

#include <unistd.h>

#include <chrono>

#include "base/sprintf.h"
#include "cmd/quorbel-worker-next/config/environment.h"
#include "cmd/quorbel-worker-next/config/version.h"

namespace cmd {
namespace {

constexpr const char* kProtocolVersion = "persistent-poll-identity-v1";
constexpr const char* kProtocols =
    "persistent-poll-identity-v1,account-reauth-v1,session-execution-v1,"
    "session-execution-cohort-v1,session-execution-local-gate-v1,"
    "session-execution-poll-claim-v1";

// The pid separates workers started at the same moment, and the nanosecond clock separates
// successive runs under the same pid.
std::string defaultRuntimeID() {
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  return base::Sprintf("go-worker-%d-%d", static_cast<long long>(::getpid()),
                       static_cast<long long>(nanos));
}

}  // namespace

RuntimeInfo runtimeInfo() {
  std::string mode = env("QUORBEL_WORKER_MODE", "active");
  RuntimeInfo info = {
      {"implementation", "go"},
      {"protocol_version", kProtocolVersion},
      {"protocols", kProtocols},
      {"runtime_id", env("QUORBEL_RUNTIME_ID", defaultRuntimeID())},
      {"mode", mode},
      {"worker_mode", mode},
      {"update_state", mode},
      {"quorbel_version", kVersion},
  };
  if (std::string id = env("QUORBEL_MANAGER_INSTANCE_ID", ""); !id.empty())
    info["manager_instance_id"] = id;
  if (std::string version = env("QUORBEL_MANAGER_VERSION", ""); !version.empty())
    info["manager_version"] = version;
  return info;
}

}  // namespace cmd
