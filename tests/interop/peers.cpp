#include "interop/peers.h"

#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

namespace interop {

Peer FindPeer(std::string_view name) {
  const char* statusPath = std::getenv("QUORBEL_INTEROP_PEERS");
  if (statusPath == nullptr || *statusPath == '\0') {
    return {.Missing =
                "QUORBEL_INTEROP_PEERS is not set (ctest sets it after "
                "tests/interop/install_peers.py ran)"};
  }
  std::ifstream file(statusPath);
  nlohmann::json status = nlohmann::json::parse(file, nullptr, /*allow_exceptions=*/false);
  if (!status.is_object()) return {.Missing = std::string("cannot read ") + statusPath};
  nlohmann::json entry = status["peers"][std::string(name)];
  if (!entry.is_object()) return {.Missing = std::string(name) + " is not in " + statusPath};
  if (entry.contains("missing")) return {.Missing = entry["missing"].get<std::string>()};
  return {.Program = entry.value("program", ""),
          .Folder = entry.value("folder", ""),
          .Version = entry.value("version", "")};
}

}  // namespace interop
