// The agent-side identity of one delivered prompt or input.
#pragma once

#include <string>

namespace workercore {

struct NativeReceipt {
  std::string ID;

  bool operator==(const NativeReceipt&) const = default;
};

}  // namespace workercore
