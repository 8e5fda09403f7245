/*
 * Opens device re-authentication requests for registered workers and answers their token polls.
 * Start checks the body against the worker's polling key from RegistrationState, then records a
 * numbered code, its secret and that key under mu_. Token finds the code, requires the same secret
 * and fingerprint, and seals the test-set replacement token to the recorded key. The two setters
 * take the same lock, so a test may change the interval or token between polls.
 */
#include "support/fake_backend/device_auth_state.h"

#include "base/system/hash.h"
#include "base/text/base64.h"
#include "support/fake_backend/json_members.h"
#include "support/fake_backend/registration_state.h"
#include "support/fake_backend/route_table.h"

namespace fakebackend {
namespace {

// Every refusal from Start and Token has this one 403 shape; only the detail text tells the checks
// apart.
DeviceAuthState::Reply refused(std::string_view detail) {
  return {403, ErrorEnvelope("device_request_refused", detail)};
}

}  // namespace

void DeviceAuthState::SetInterval(std::int64_t seconds) {
  std::lock_guard lock(mu_);
  interval_ = seconds;
}

void DeviceAuthState::SetReplacementToken(std::string token) {
  std::lock_guard lock(mu_);
  token_ = std::move(token);
}

DeviceAuthState::Reply DeviceAuthState::Start(const std::string& body,
                                              const RegistrationState& registrations) {
  std::optional<nlohmann::json> request = ParseObject(body);
  if (!request) return {400, ErrorEnvelope("invalid_request", "body must be a JSON object")};
  std::optional<std::string> key = registrations.PollPublicKey(TextMember(*request, "worker_id"));
  if (!key) return refused("unknown worker");
  // The expected fingerprint is the unpadded URL-safe Base64 of the SHA-256 digest of the raw key,
  // so the body must reproduce exactly that encoding.
  const std::string fingerprint =
      base::Base64Encode(base::DigestBytes(base::SHA256(*key)), base::Base64Variant::RawURL);
  if (TextMember(*request, "public_key_fingerprint") != fingerprint ||
      TextMember(*request, "reason") != "account_reauth")
    return refused("fingerprint does not match the worker's polling key");
  std::lock_guard lock(mu_);
  // Code and secret are both numbered from the count of requests so far, read under the lock: the
  // first start gets device-1 and secret-1, the second device-2 and secret-2.
  const std::string code = "device-" + std::to_string(codes_.size() + 1);
  const std::string secret = "secret-" + std::to_string(codes_.size() + 1);
  codes_.push_back(code);
  requests_[code] = deviceRequest{secret, fingerprint, *key};
  return {200,
          {{"device_code", code},
           {"request_expires_at", "2099-01-01T00:00:00Z"},
           {"interval", interval_},
           {"device_secret_envelope", SealedEnvelope(secret, *key)}}};
}

DeviceAuthState::Reply DeviceAuthState::Token(const std::string& body) {
  std::optional<nlohmann::json> request = ParseObject(body);
  if (!request) return {400, ErrorEnvelope("invalid_request", "body must be a JSON object")};
  std::lock_guard lock(mu_);
  auto found = requests_.find(TextMember(*request, "device_code"));
  if (found == requests_.end() || TextMember(*request, "device_secret") != found->second.secret ||
      TextMember(*request, "public_key_fingerprint") != found->second.fingerprint)
    return refused("unknown device request");
  // A matched request is never closed: each poll seals the current token afresh, so setting a
  // token between polls turns later 428 answers into 200.
  if (token_.empty()) return {428, ErrorEnvelope("authorization_pending", "not approved yet")};
  return {200, {{"access_token_envelope", SealedEnvelope(token_, found->second.publicKey)}}};
}

std::vector<std::string> DeviceAuthState::DeviceCodes() const {
  std::lock_guard lock(mu_);
  return codes_;
}

}  // namespace fakebackend
