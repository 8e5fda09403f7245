/*
 * Binds the device re-authentication records to their JSON keys through declarative field tables,
 * and each record's WriteJSON and FromJSON simply hand off to its table. It also derives the
 * polling key's fingerprint and opens envelopes sealed to the polling identity. Secret bytes are
 * wiped once they have been copied, and when a pending request is destroyed.
 */
#include "workerhttp/identity/device_reauth.h"

#include <sodium.h>

#include "base/json/record.h"
#include "base/system/hash.h"
#include "base/text/base64.h"
#include "base/text/strings.h"

namespace workerhttp {
namespace {

namespace json = base::json;

// The order of this table is the order in which keys are written, so it must stay alphabetical.
// Only the expiry is dropped when empty; every other key is written even when its value is empty.
constexpr auto kDeviceStartBodyJSON =
    json::Object<deviceStartBody>()
        .OmitEmpty("account_auth_expires_at", &deviceStartBody::AccountAuthExpiresAt)
        .Field("host", &deviceStartBody::Host)
        .Field("name", &deviceStartBody::Name)
        .Field("public_key_fingerprint", &deviceStartBody::PublicKeyFingerprint)
        .Field("reason", &deviceStartBody::Reason)
        .Field("worker_id", &deviceStartBody::WorkerID);

constexpr auto kDeviceStartResponseJSON =
    json::Object<deviceStartResponse>()
        .Field("device_code", &deviceStartResponse::DeviceCode)
        .Field("request_expires_at", &deviceStartResponse::RequestExpiresAt)
        .Field("interval", &deviceStartResponse::Interval)
        .Field("device_secret_envelope", &deviceStartResponse::DeviceSecretEnvelope);

constexpr auto kDeviceTokenBodyJSON =
    json::Object<deviceTokenBody>()
        .Field("device_code", &deviceTokenBody::DeviceCode)
        .Field("device_secret", &deviceTokenBody::DeviceSecret)
        .Field("public_key_fingerprint", &deviceTokenBody::PublicKeyFingerprint)
        .Field("worker_id", &deviceTokenBody::WorkerID);

constexpr auto kDeviceTokenResponseJSON = json::Object<deviceTokenResponse>().Field(
    "access_token_envelope", &deviceTokenResponse::AccessTokenEnvelope);

}  // namespace

void deviceStartBody::WriteJSON(json::Writer& writer) const {
  kDeviceStartBodyJSON.Write(writer, *this);
}
base::Result<deviceStartBody> deviceStartBody::FromJSON(const nlohmann::json& value) {
  return kDeviceStartBodyJSON.Decode(value);
}

void deviceStartResponse::WriteJSON(json::Writer& writer) const {
  kDeviceStartResponseJSON.Write(writer, *this);
}
base::Result<deviceStartResponse> deviceStartResponse::FromJSON(const nlohmann::json& value) {
  return kDeviceStartResponseJSON.Decode(value);
}

void deviceTokenBody::WriteJSON(json::Writer& writer) const {
  kDeviceTokenBodyJSON.Write(writer, *this);
}
base::Result<deviceTokenBody> deviceTokenBody::FromJSON(const nlohmann::json& value) {
  return kDeviceTokenBodyJSON.Decode(value);
}

void deviceTokenResponse::WriteJSON(json::Writer& writer) const {
  kDeviceTokenResponseJSON.Write(writer, *this);
}
base::Result<deviceTokenResponse> deviceTokenResponse::FromJSON(const nlohmann::json& value) {
  return kDeviceTokenResponseJSON.Decode(value);
}

// Wipes whatever the secret string holds in place. A moved-from request wipes whatever its string
// still holds, which may be nothing.
accountReauthRequest::~accountReauthRequest() {
  sodium_memzero(DeviceSecret.data(), DeviceSecret.size());
}

std::string publicKeyFingerprint(const pollingIdentity& identity) {
  const X25519Key& key = identity.PublicKey();
  // The digest covers the 32 raw key bytes, not their base64 text. The same key always gives the
  // same fingerprint in both the start body and the token body.
  const std::string digest = base::DigestBytes(
      base::SHA256(std::string_view(reinterpret_cast<const char*>(key.data()), key.size())));
  return base::Base64Encode(digest, base::Base64Variant::RawURL);
}

base::Result<std::string> decodeEnvelope(std::string_view envelope) {
  // Trimming first accepts surrounding whitespace or a trailing newline. An envelope that uses
  // URL-safe characters or lacks padding fails here instead.
  return base::Base64Decode(base::TrimSpace(envelope), base::Base64Variant::Standard);
}

base::Result<std::string> openSealedText(const pollingIdentity& identity, std::string_view sealed,
                                         std::string_view failureText) {
  auto opened = openSealedBox(identity, sealed);
  // The sealed-box error is replaced by failureText, so the caller's message names what failed to
  // open. The underlying cause is not kept.
  if (!opened) return base::Fail(base::New(std::string(failureText)));
  std::string text(*opened);
  // Only the opened buffer is wiped. The returned copy in text belongs to the caller, and wiping
  // it is the caller's job.
  sodium_memzero(opened->data(), opened->size());
  // A box that opens to zero bytes is refused just like one that does not open. An empty token or
  // secret therefore never reaches the caller.
  if (text.empty()) return base::Fail(base::New(std::string(failureText)));
  return text;
}

}  // namespace workerhttp
