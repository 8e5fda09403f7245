/*
 * Looks up interop peers in a JSON status file whose path comes from QUORBEL_INTEROP_PEERS.
 * FindPeer checks the variable, reads the file through readStatus, and reports each gap as text in
 * Missing instead of failing. InstallFolder reads the same file for its node_modules path and
 * returns that path's parent.
 */
#include "interop/peers.h"

#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

namespace interop {
namespace {

const char* statusPath() { return std::getenv("QUORBEL_INTEROP_PEERS"); }

// The status file's object; null when the file is not named or cannot be read.
nlohmann::json readStatus() {
  const char* path = statusPath();
  // An empty variable counts as unset, so both cases give null here.
  if (path == nullptr || *path == '\0') return nullptr;
  std::ifstream file(path);
  // Without exceptions, unreadable or malformed content parses to a non-object, and the check
  // below turns that into null.
  nlohmann::json status = nlohmann::json::parse(file, nullptr, /*allow_exceptions=*/false);
  return status.is_object() ? status : nullptr;
}

}  // namespace

Peer FindPeer(std::string_view name) {
  if (statusPath() == nullptr || *statusPath() == '\0') {
    return {.Missing =
                "QUORBEL_INTEROP_PEERS is not set (ctest sets it after "
                "tests/interop/install_peers.py ran)"};
  }
  nlohmann::json status = readStatus();
  if (status.is_null()) return {.Missing = std::string("cannot read ") + statusPath()};
  nlohmann::json entry = status["peers"][std::string(name)];
  if (!entry.is_object()) return {.Missing = std::string(name) + " is not in " + statusPath()};
  // A listed peer with a missing member is reported by that text alone; its program, folder and
  // version are not read.
  if (entry.contains("missing")) return {.Missing = entry["missing"].get<std::string>()};
  return {.Program = entry.value("program", ""),
          .Folder = entry.value("folder", ""),
          .Version = entry.value("version", "")};
}

std::filesystem::path InstallFolder() {
  nlohmann::json status = readStatus();
  if (status.is_null() || !status["node_modules"].is_string()) return {};
  std::filesystem::path modules = status["node_modules"].get<std::string>();
  // For example, a node_modules of /opt/peers/node_modules gives /opt/peers.
  return modules.empty() ? modules : modules.parent_path();
}

}  // namespace interop
