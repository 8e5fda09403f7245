// What the fake backend knows of the user's side: sessions, the native session ids
// that resolve to them, and the inputs they were sent.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fakebackend {

// Safe for the server's threads and the test's thread at once.
class UserState {
 public:
  // A session with the summary the listing shows (its "id" is set to `id`).
  void AddSession(const std::string& id, nlohmann::json summary = nlohmann::json::object());
  // Makes the native session id resolve to the session id.
  void MapNativeSession(const std::string& nativeID, const std::string& sessionID);

  std::optional<std::string> ResolveNative(const std::string& nativeID) const;
  std::vector<nlohmann::json> Sessions() const;
  // Records the body sent as input; false for an unknown session.
  bool AddInput(const std::string& sessionID, std::string body);
  std::vector<std::string> Inputs(const std::string& sessionID) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, nlohmann::json> sessions_;
  std::map<std::string, std::string> native_;
  std::map<std::string, std::vector<std::string>> inputs_;
};

}  // namespace fakebackend
