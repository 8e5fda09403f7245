// The facts about this runtime that registration sends to the backend.
#pragma once

#include <map>
#include <string>

namespace cmd {

using RuntimeInfo = std::map<std::string, std::string>;

// "implementation", "protocol_version", "protocols", "runtime_id" (QUORBEL_RUNTIME_ID
// trimmed, else "go-worker-<pid>-<Unix nanoseconds>"), "mode", "worker_mode" and
// "update_state" (QUORBEL_WORKER_MODE trimmed, else "active"), "quorbel_version",
// and "manager_instance_id" and "manager_version" when their variables are set.
// Build it once per process: the default runtime id changes with the time.
RuntimeInfo runtimeInfo();

}  // namespace cmd
