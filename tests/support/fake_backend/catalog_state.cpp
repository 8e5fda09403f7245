/*
 * Keeps the registered APIs and the scripted media job states under one mutex. Lookups return
 * copies, so callers hold nothing inside the guarded data.
 */
#include "support/fake_backend/catalog_state.h"

namespace fakebackend {

void CatalogState::AddAPI(nlohmann::json api) {
  std::lock_guard lock(mu_);
  apis_.push_back(std::move(api));
}

std::vector<nlohmann::json> CatalogState::APIs() const {
  std::lock_guard lock(mu_);
  return apis_;
}

std::optional<nlohmann::json> CatalogState::API(const std::string& id) const {
  std::lock_guard lock(mu_);
  for (const nlohmann::json& api : apis_) {
    // The search returns the first match, so when ids repeat, the API added earliest wins.
    if (api.value("id", "") == id) return api;
  }
  return std::nullopt;
}

void CatalogState::AddMediaJob(const std::string& id, std::vector<nlohmann::json> states) {
  std::lock_guard lock(mu_);
  jobs_[id] = std::move(states);
}

std::optional<nlohmann::json> CatalogState::NextMediaJobState(const std::string& id) {
  std::lock_guard lock(mu_);
  auto found = jobs_.find(id);
  if (found == jobs_.end() || found->second.empty()) return std::nullopt;
  nlohmann::json state = found->second.front();
  // The last state is never erased. For example, states [queued, done] give queued, then done on
  // every later call.
  if (found->second.size() > 1) found->second.erase(found->second.begin());
  return state;
}

}  // namespace fakebackend
