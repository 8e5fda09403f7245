// The device-bound re-authentication's wire records (POST /auth/device/start and
// /auth/device/token), the polling key's fingerprint it proves, and the pending
// device request the re-authentication thread keeps between passes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "workerhttp/identity/polling_identity.h"

namespace base::json {
class Writer;
}

namespace workerhttp {

// POST /auth/device/start; keys in ascending order.
struct deviceStartBody {
  std::string AccountAuthExpiresAt{};     // "account_auth_expires_at", omitted when empty
  std::string Host{};                     // "host"
  std::string Name{};                     // "name"
  std::string PublicKeyFingerprint{};     // "public_key_fingerprint"
  std::string Reason = "account_reauth";  // "reason"
  std::string WorkerID{};                 // "worker_id"

  void WriteJSON(base::json::Writer& writer) const;
  static base::Result<deviceStartBody> FromJSON(const nlohmann::json& value);
  bool operator==(const deviceStartBody&) const = default;
};

// The reply to the start request.
struct deviceStartResponse {
  std::string DeviceCode{};            // "device_code"
  std::string RequestExpiresAt{};      // "request_expires_at", read and ignored
  std::int64_t Interval = 0;           // "interval", seconds between token polls
  std::string DeviceSecretEnvelope{};  // "device_secret_envelope"

  void WriteJSON(base::json::Writer& writer) const;
  static base::Result<deviceStartResponse> FromJSON(const nlohmann::json& value);
  bool operator==(const deviceStartResponse&) const = default;
};

// POST /auth/device/token; keys in ascending order.
struct deviceTokenBody {
  std::string DeviceCode{};            // "device_code"
  std::string DeviceSecret{};          // "device_secret"
  std::string PublicKeyFingerprint{};  // "public_key_fingerprint"
  std::string WorkerID{};              // "worker_id"

  void WriteJSON(base::json::Writer& writer) const;
  static base::Result<deviceTokenBody> FromJSON(const nlohmann::json& value);
  bool operator==(const deviceTokenBody&) const = default;
};

// The reply to a token poll.
struct deviceTokenResponse {
  std::string AccessTokenEnvelope{};  // "access_token_envelope"

  void WriteJSON(base::json::Writer& writer) const;
  static base::Result<deviceTokenResponse> FromJSON(const nlohmann::json& value);
  bool operator==(const deviceTokenResponse&) const = default;
};

// One pending device request. The secret is zeroed when the request goes.
struct accountReauthRequest {
  std::string DeviceCode{};  // As received.
  std::chrono::seconds Interval{5};
  std::string DeviceSecret{};
  std::string Fingerprint{};

  accountReauthRequest() = default;
  accountReauthRequest(const accountReauthRequest&) = delete;
  accountReauthRequest& operator=(const accountReauthRequest&) = delete;
  accountReauthRequest(accountReauthRequest&&) = default;
  accountReauthRequest& operator=(accountReauthRequest&&) = default;
  ~accountReauthRequest();
};

// The unpadded URL-safe base64 of the SHA-256 of the raw public key (43 characters).
std::string publicKeyFingerprint(const pollingIdentity& identity);

// A sealed envelope's bytes: the trimmed text decoded as standard padded base64.
base::Result<std::string> decodeEnvelope(std::string_view envelope);
// Opens sealed bytes addressed to identity: the opened text, or a failure reading
// failureText when they do not open or open to nothing. The opened bytes are zeroed
// once copied.
base::Result<std::string> openSealedText(const pollingIdentity& identity, std::string_view sealed,
                                         std::string_view failureText);

}  // namespace workerhttp
