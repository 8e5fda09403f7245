// What the worker tells the backend about itself when it registers.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "workercore/agent_home.h"
#include "workercore/model_catalog.h"

namespace workercore {

// No JSON keys: the backend client builds the registration body from it. Absent
// lists and maps are written null there, so they are optional here.
struct Registration {
  std::string Name;
  std::string Host;
  std::string Root;
  std::optional<std::vector<std::string>> Dirs;  // Where working folders may lie.
  std::optional<std::map<std::string, std::vector<std::string>>> Models;  // Tool -> models.
  std::optional<std::map<std::string, std::vector<AgentHome>>> AgentHomes;
  std::optional<std::map<std::string, ModelCatalog>> ModelCatalogs;
  std::optional<std::map<std::string, std::string>> RuntimeInfo;
  std::string CLIVersion;
  std::string RuntimeHandoffID;
  std::string WorkerID;  // A worker id registered before, if any.
  std::string MachineID;
  std::string KernelBootID;  // Empty where the platform has none.

  bool operator==(const Registration&) const = default;
};

}  // namespace workercore
