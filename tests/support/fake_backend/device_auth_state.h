// The fake backend's device-bound re-authentication: device requests opened for a
// registered worker, their secrets sealed to its polling key, and the replacement
// token sealed to the same key once the secret comes back.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fakebackend {

class RegistrationState;

// Safe for the server's threads and the test's thread at once.
class DeviceAuthState {
 public:
  struct Reply {
    int Status = 200;
    nlohmann::json Body{};
  };

  // Seconds between token polls that every start reply names (2 by default).
  void SetInterval(std::int64_t seconds);
  // The token every successful token poll hands out (sealed); empty answers 428
  // "authorization_pending".
  void SetReplacementToken(std::string token);

  // POST /auth/device/start: the body's worker must be registered and its
  // "public_key_fingerprint" must be that of the worker's polling key (403
  // otherwise); answers a new device code and its secret sealed to that key.
  Reply Start(const std::string& body, const RegistrationState& registrations);
  // POST /auth/device/token: the code, its secret and the fingerprint must match an
  // open request (403 otherwise); answers the replacement token sealed to the key.
  Reply Token(const std::string& body);

  // The device codes opened so far, in order.
  std::vector<std::string> DeviceCodes() const;

 private:
  struct deviceRequest {
    std::string secret;
    std::string fingerprint;
    std::string publicKey;  // Raw 32 bytes.
  };
  mutable std::mutex mu_;
  std::int64_t interval_ = 2;
  std::string token_;
  std::map<std::string, deviceRequest> requests_;
  std::vector<std::string> codes_;
};

}  // namespace fakebackend
