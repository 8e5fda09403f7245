/*
 * Fakes the backend's worker registration with proof of the poll key. A worker registers its poll
 * public key and receives an unsigned credential sealed to that key. Presenting that credential
 * back in the header proves the key and makes it the worker's proven credential, and a proven
 * credential near expiry is answered with a fresh sealed one. ProofMode skews the replies, a
 * settable clock and lifetime drive expiry, and all state sits behind one mutex.
 */
#include "support/fake_backend/registration_state.h"

#include <sodium.h>

#include "base/concurrency/clock.h"
#include "base/json/reader.h"
#include "base/system/sodium.h"
#include "base/text/base64.h"

namespace fakebackend {
namespace {

// A proven credential presented this close to its expiry is renewed: the reply
// seals a fresh one instead of accepting the proof.
constexpr auto kRenewalWindow = std::chrono::hours(1);

// Returns "" when the key is absent or its value is not a text, so callers only check for
// emptiness.
std::string bodyText(const nlohmann::json& body, const char* key) {
  auto member = body.find(key);
  if (member == body.end() || !member->is_string()) return "";
  return member->get<std::string>();
}

}  // namespace

std::string SealedEnvelope(const std::string& text, const std::string& publicKey) {
  // A sealed box is crypto_box_SEALBYTES longer than the text. publicKey must hold
  // crypto_box_PUBLICKEYBYTES raw bytes, as Register and PollPublicKey provide.
  std::string sealed(text.size() + crypto_box_SEALBYTES, '\0');
  crypto_box_seal(reinterpret_cast<unsigned char*>(sealed.data()),
                  reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                  reinterpret_cast<const unsigned char*>(publicKey.data()));
  return base::Base64Encode(sealed, base::Base64Variant::Standard);
}

namespace {

// Makes a fresh random keypair and discards the private half. The public half serves as a key
// nothing here can open and as random nonce bytes.
std::string strangerKey() {
  unsigned char publicKey[crypto_box_PUBLICKEYBYTES];
  unsigned char privateKey[crypto_box_SECRETKEYBYTES];
  crypto_box_keypair(publicKey, privateKey);
  return std::string(reinterpret_cast<const char*>(publicKey), sizeof publicKey);
}

}  // namespace

std::string UnsignedToken(const nlohmann::json& claims) {
  auto piece = [](const std::string& text) {
    return base::Base64Encode(text, base::Base64Variant::RawURL);
  };
  // Joins three unpadded base64url pieces: a header with alg "none", the claims, and the literal
  // "unsigned" in place of a signature.
  return piece(R"({"alg":"none","typ":"JWT"})") + "." + piece(claims.dump()) + ".unsigned";
}

void RegistrationState::SetProofMode(ProofMode mode) {
  std::lock_guard lock(mu_);
  mode_ = mode;
}

void RegistrationState::SetAgentProfiles(const std::string& workerID, nlohmann::json profiles) {
  std::lock_guard lock(mu_);
  profiles_[workerID] = std::move(profiles);
}

void RegistrationState::SetCredentialLifetime(std::chrono::seconds lifetime) {
  std::lock_guard lock(mu_);
  lifetime_ = lifetime;
}

void RegistrationState::SetClock(const base::Clock* clock) {
  std::lock_guard lock(mu_);
  clock_ = clock;
}

std::optional<std::string> RegistrationState::PollPublicKey(const std::string& workerID) const {
  std::lock_guard lock(mu_);
  auto found = workers_.find(workerID);
  if (found == workers_.end()) return std::nullopt;
  // The key is stored as sent, in base64, and decoded here to the raw bytes that SealedEnvelope
  // needs.
  auto key = base::Base64Decode(found->second.pollPublicKey, base::Base64Variant::Standard);
  if (!key) return std::nullopt;
  return *key;
}

// Called with mu_ held. An explicit worker_id wins. Otherwise a worker already registered with the
// same key keeps its id, and only then is a new "worker-" id taken from the counter.
std::string RegistrationState::workerIDFor(const nlohmann::json& body,
                                           const std::string& pollPublicKey) {
  std::string named = bodyText(body, "worker_id");
  if (!named.empty()) return named;
  for (const auto& [id, known] : workers_)
    if (known.pollPublicKey == pollPublicKey) return id;
  return "worker-" + std::to_string(nextWorker_++);
}

// Uses the test's clock when one is set and wall time otherwise.
std::chrono::system_clock::time_point RegistrationState::now() const {
  return clock_ != nullptr ? clock_->Now() : std::chrono::system_clock::now();
}

std::string RegistrationState::issueCredential(const std::string& workerID,
                                               std::chrono::system_clock::time_point expiry) const {
  // The random nonce makes each issued credential differ, even for the same worker and expiry.
  return UnsignedToken(
      {{"token_type", "worker_poll"},
       {"wid", workerID},
       {"exp", std::chrono::duration_cast<std::chrono::seconds>(expiry.time_since_epoch()).count()},
       {"nonce", base::Base64Encode(strangerKey(), base::Base64Variant::RawURL)}});
}

RegistrationState::Reply RegistrationState::proofReply(const std::string& workerID) const {
  nlohmann::json reply = {{"id", workerID}, {"poll_credential_required", false}};
  if (mode_ == ProofMode::StillRequired) reply["poll_credential_required"] = true;
  if (mode_ == ProofMode::OtherWorker) reply["id"] = "other-worker";
  return {200, std::move(reply)};
}

RegistrationState::Reply RegistrationState::Register(const std::string& body,
                                                     const std::string& credentialHeader) {
  (void)base::InitSodium();
  auto parsed = base::json::Parse(body);
  if (!parsed || !parsed->is_object())
    return {400, {{"code", "invalid_request"}, {"detail", "body must be a JSON object"}}};
  std::string keyText = bodyText(*parsed, "poll_public_key");
  auto key = base::Base64Decode(keyText, base::Base64Variant::Standard);
  // Validation happens before the lock is taken, so a rejected body never appears in Bodies.
  if (!key || key->size() != crypto_box_PUBLICKEYBYTES)
    return {400, {{"code", "invalid_poll_public_key"}, {"detail", "poll_public_key is invalid"}}};

  std::lock_guard lock(mu_);
  bodies_.push_back(*parsed);
  std::string id = workerIDFor(*parsed, keyText);
  worker& known = workers_[id];
  known.pollPublicKey = keyText;
  Reply reply;
  // Take a proven credential that expires in 59 minutes. Presenting it falls inside the one-hour
  // window, so it counts as renewing rather than proof, and the else branch seals a fresh
  // credential. The old proven one stays stored until the fresh one is presented.
  const bool renewing = !credentialHeader.empty() && credentialHeader == known.proven &&
                        known.provenExpiry - now() <= kRenewalWindow;
  bool proven = !renewing && !credentialHeader.empty() &&
                (credentialHeader == known.sealed || credentialHeader == known.proven);
  if (proven) {
    // Proving with the sealed credential carries its expiry over, while re-presenting the proven
    // one keeps the proven expiry. Clearing sealed leaves later proofs to match only the proven
    // credential.
    if (credentialHeader == known.sealed) known.provenExpiry = known.sealedExpiry;
    known.proven = credentialHeader;
    known.sealed.clear();
    reply = proofReply(id);
  } else {
    known.sealedExpiry = now() + lifetime_;
    known.sealed = issueCredential(id, known.sealedExpiry);
    // In WrongKey mode the envelope is sealed to a random key, so the worker cannot open it.
    std::string sealTo = mode_ == ProofMode::WrongKey ? strangerKey() : *key;
    reply.Body = {{"id", id},
                  {"poll_credential_envelope", SealedEnvelope(known.sealed, sealTo)},
                  {"poll_credential_required", true}};
  }
  auto listed = profiles_.find(id);
  // Both branches set agent_profiles, to the stored profiles or to an empty array.
  reply.Body["agent_profiles"] =
      listed == profiles_.end() ? nlohmann::json::array() : listed->second;
  return reply;
}

std::optional<std::string> RegistrationState::IssueProvenCredential(const std::string& workerID) {
  std::lock_guard lock(mu_);
  auto found = workers_.find(workerID);
  if (found == workers_.end()) return std::nullopt;
  // Replaces any previous proven credential and restarts its lifetime from now.
  found->second.provenExpiry = now() + lifetime_;
  found->second.proven = issueCredential(workerID, found->second.provenExpiry);
  return found->second.proven;
}

std::vector<nlohmann::json> RegistrationState::Bodies() const {
  std::lock_guard lock(mu_);
  return bodies_;
}

std::string RegistrationState::ProvenCredential(const std::string& workerID) const {
  std::lock_guard lock(mu_);
  auto found = workers_.find(workerID);
  return found == workers_.end() ? "" : found->second.proven;
}

nlohmann::json RegistrationState::ToJSON() const {
  std::lock_guard lock(mu_);
  nlohmann::json workers = nlohmann::json::object();
  for (const auto& [id, known] : workers_)
    workers[id] = {{"poll_public_key", known.pollPublicKey}, {"proven", !known.proven.empty()}};
  return {{"workers", workers}};
}

}  // namespace fakebackend
