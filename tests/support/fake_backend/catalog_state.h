// What the fake backend knows of the API catalogue `mcp-serve` browses and calls: the
// APIs a test registered and the states of the media jobs their endpoints started.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fakebackend {

// Safe for the server's threads and the test's thread at once.
class CatalogState {
 public:
  // The API object, listed by GET /apis in the order added and served by GET /apis/{id}
  // under its "id".
  void AddAPI(nlohmann::json api);
  std::vector<nlohmann::json> APIs() const;
  std::optional<nlohmann::json> API(const std::string& id) const;

  // The replies GET /media/jobs/{id} gives in turn; the last one is repeated.
  void AddMediaJob(const std::string& id, std::vector<nlohmann::json> states);
  std::optional<nlohmann::json> NextMediaJobState(const std::string& id);

 private:
  mutable std::mutex mu_;
  std::vector<nlohmann::json> apis_;
  std::map<std::string, std::vector<nlohmann::json>> jobs_;  // Replies not yet given.
};

}  // namespace fakebackend
