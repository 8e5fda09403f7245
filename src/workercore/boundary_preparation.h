// The result of preparing a turn boundary: the inputs it collected.
#pragma once

#include <vector>

#include "workercore/command.h"

namespace workercore {

struct BoundaryPreparation {
  bool InputsAccepted = false;    // The inputs were already accepted earlier.
  std::vector<Command> Commands;  // The inputs to deliver.

  bool operator==(const BoundaryPreparation&) const = default;
};

}  // namespace workercore
