#include "mcpserve/local_adapters.h"

#include <array>
#include <string>

#include <nlohmann/json.hpp>

namespace mcpserve {
namespace {

struct LocalPair {
  std::string_view api;
  std::string_view endpoint;  // Empty: every endpoint of the API.
};

constexpr std::array<LocalPair, 11> kLocalPairs = {{
    {"project-settings", "get"},
    {"project-settings", "set_apis"},
    {"project-settings", "set_skills"},
    {"file-viewer", ""},
    {"task-files", "upload"},
    {"task-files", "download"},
    {"storage", "list"},
    {"storage", "create_directory"},
    {"storage", "delete"},
    {"storage", "upload"},
    {"storage", "download"},
}};

bool servedLocally(std::string_view api, std::string_view endpoint) {
  for (const LocalPair& pair : kLocalPairs) {
    if (pair.api == api && (pair.endpoint.empty() || pair.endpoint == endpoint)) return true;
  }
  return false;
}

}  // namespace

// The adapters themselves are not here yet: their calls are refused rather than sent to
// the backend, which does not serve them.
std::optional<nlohmann::json> callLocalCatalogAdapter(BackendHandler&, const base::Context&,
                                                      std::string_view apiID,
                                                      std::string_view endpointID,
                                                      const nlohmann::json&) {
  if (!servedLocally(apiID, endpointID)) return std::nullopt;
  return nlohmann::json{
      {"ok", false},
      {"error", "the local " + std::string(apiID) + " adapter is not available yet"}};
}

}  // namespace mcpserve
