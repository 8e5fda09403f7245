/*
 * Maps (API id, endpoint id) pairs to local adapter functions through one constant table.
 * isServedLocally and callLocalCatalogAdapter both look entries up with findLocalPair, so they
 * agree on which calls stay on this machine.
 */
#include "mcpserve/catalog/local_adapters.h"

#include <string>

#include <nlohmann/json.hpp>

#include "mcpserve/backend/backend.h"
#include "mcpserve/local/local_file_adapters.h"
#include "mcpserve/storage/storage_adapter.h"

namespace mcpserve {
namespace {

using adapter = nlohmann::json (*)(BackendHandler&, const base::Context&, const nlohmann::json&);

// One row of the table; serve gets the handler, the context and the built inputs, and returns the
// call's result object.
struct localPair {
  std::string_view api;
  std::string_view endpoint;  // Empty: every endpoint of the API.
  adapter serve;
};

constexpr localPair kLocalPairs[] = {
    {"project-settings", "get", getProjectSettings},
    {"project-settings", "set_apis", setProjectAPIs},
    {"project-settings", "set_skills", setProjectSkills},
    {"file-viewer", "", sendFileToUser},
    {"task-files", "upload", uploadTaskFile},
    {"task-files", "download", downloadTaskFile},
    {"storage", "list", listStorageFiles},
    {"storage", "create_directory", createStorageDirectory},
    {"storage", "delete", deleteStoragePath},
    {"storage", "upload", uploadStorageFile},
    {"storage", "download", downloadStorageFile},
};

// Linear search in table order, and the first match wins. An empty endpoint matches any endpoint
// id, so every "file-viewer" call goes to sendFileToUser.
const localPair* findLocalPair(std::string_view apiID, std::string_view endpointID) {
  for (const localPair& pair : kLocalPairs) {
    if (pair.api == apiID && (pair.endpoint.empty() || pair.endpoint == endpointID)) return &pair;
  }
  return nullptr;
}

}  // namespace

bool isServedLocally(std::string_view apiID, std::string_view endpointID) {
  return findLocalPair(apiID, endpointID) != nullptr;
}

std::optional<nlohmann::json> callLocalCatalogAdapter(BackendHandler& handler,
                                                      const base::Context& ctx,
                                                      std::string_view apiID,
                                                      std::string_view endpointID,
                                                      const nlohmann::json& inputs) {
  const localPair* pair = findLocalPair(apiID, endpointID);
  if (pair == nullptr) return std::nullopt;
  // The adapter's object is the whole answer; no backend request is made for a pair found here.
  return pair->serve(handler, ctx, inputs);
}

}  // namespace mcpserve
