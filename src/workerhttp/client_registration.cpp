// Registration: the request with its local checks, the exchange that proves a
// sealed polling credential, and Register itself.
#include "workerhttp/client.h"

#include <nlohmann/json.hpp>

#include "base/json/writer.h"
#include "base/sprintf.h"
#include "base/text/base64.h"
#include "base/text/strings.h"
#include "fw/secret/value.h"
#include "workerhttp/identity/jwt.h"
#include "workerhttp/identity/registration_response.h"
#include "workerhttp/journal/journal.h"
#include "workerhttp/request/errors.h"

namespace workerhttp {

// Returned by proveCredential both when the sealed box does not open and when it opens to nothing
// but whitespace, so callers can match either case against this one sentinel.
const base::Error ErrCredentialEnvelopeOpen = base::Sentinel("decrypt polling credential envelope");
// Returned by sendRegistration when the second request, made with the proven credential, gives a
// blank id, still asks for a credential, or names a worker other than the expected one.
const base::Error ErrCredentialProofRejected =
    base::Sentinel("worker registration did not accept credential proof");
// Register fails with this when the trimmed id of the first reply is empty.
const base::Error ErrRegisterMissingID = base::Sentinel("worker register response is missing id");

namespace {

constexpr std::string_view kRegisterPath = "/worker/register";

}  // namespace

base::Result<registrationBody> Client::registrationBodyFor(
    const workercore::Registration& registration) {
  // Renewal builds its body through here too, so every registration carries this client's public
  // key and the current gate facts.
  return buildRegistrationBody(registration, identity_.PublicKeyBase64(), gateFacts());
}

base::Error Client::registrationRequest(const base::Context& ctx, const registrationBody& body,
                                        registrationResponse& reply,
                                        const std::string& credential) {
  const std::string token = auth_.Token();
  // An account token whose expiry has passed is handed to lockAccountAuthLocally first, with its
  // result ignored, before the bearer-lock check below decides whether anything is sent.
  if (std::optional<base::Time> expiry = jwtExpiry(token); expiry && now() >= *expiry)
    (void)lockAccountAuthLocally(token);
  if (auth_.AccountBearerLocked()) return RegistrationAuthenticationLockedError();
  reply = registrationResponse{};
  // The body is encoded once; the writer callback holds it by reference, which is sound because
  // the request finishes before this function returns.
  const std::string encoded = body.Encode();
  BackendCall call{.Method = "POST", .Path = kRegisterPath};
  call.Body = [&encoded](base::json::Writer& writer) -> base::Error {
    writer.Raw(encoded);
    return nullptr;
  };
  call.Reply = DecodeRecord(&reply);
  return core_->requestWithCredential(ctx, call, credential);
}

base::Result<std::string> Client::proveCredential(const std::string& envelope) {
  auto sealed = base::Base64Decode(envelope, base::Base64Variant::Standard);
  if (!sealed)
    return base::Fail(base::Errorf("decode polling credential envelope: %w", sealed.error()));
  auto opened = openSealedBox(identity_, *sealed);
  if (!opened) return base::Fail(ErrCredentialEnvelopeOpen);
  std::string credential(base::TrimSpace(*opened));
  // The opened plaintext is wiped once its trimmed copy exists, so only the returned credential
  // holds the secret.
  secret::Wipe(*opened);
  if (credential.empty()) return base::Fail(ErrCredentialEnvelopeOpen);
  return credential;
}

base::Result<registrationResponse> Client::sendRegistration(const base::Context& ctx,
                                                            const registrationBody& body) {
  // The lock covers the whole two-request exchange, so Register, profile publication and the
  // renewal thread never interleave their credential proofs.
  std::lock_guard registration(registrationMu_);
  registrationResponse first;
  TRY(registrationRequest(ctx, body, first, auth_.Credential()));
  // With no envelope, the first reply is final and the stored credential stays as it is.
  if (first.PollCredentialEnvelope.empty()) return first;

  std::string credential = TRY(proveCredential(first.PollCredentialEnvelope));
  // When the expected id comes back empty, the check on the second reply's id below is skipped.
  const std::string expected = body.ExpectedWorkerID(first.ID);
  registrationResponse second;
  // Every failure path after the proof wipes the local copy of the credential.
  if (base::Error err = registrationRequest(ctx, body, second, credential)) {
    secret::Wipe(credential);
    return base::Fail(err);
  }
  const std::string secondID(base::TrimSpace(second.ID));
  if (secondID.empty() || second.PollCredentialRequired ||
      (!expected.empty() && secondID != expected)) {
    secret::Wipe(credential);
    return base::Fail(ErrCredentialProofRejected);
  }
  // The credential is written out before auth_ adopts it, so a failed write leaves the client on
  // its old credential.
  if (base::Error err = writeCredential(credential)) {
    secret::Wipe(credential);
    return base::Fail(err);
  }
  auth_.AdoptCredential(credential);
  secret::Wipe(credential);
  return second;
}

base::Error Client::publishProfilesAtRegistration(const base::Context& ctx,
                                                  const workercore::Registration& registration,
                                                  registrationBody& body,
                                                  const registrationResponse& reply,
                                                  const std::string& workerID) {
  TRY(validateAgentProfiles(workerID, reply.AgentProfiles));
  // A registration without model catalogs is treated as having an empty catalog map.
  const auto catalogs =
      registration.ModelCatalogs.value_or(std::map<std::string, workercore::ModelCatalog>{});
  agentProfileReportList reports =
      buildAgentProfileReports(ctx, reply.AgentProfiles, catalogs, config_.LoginProbe, now());
  if (!reply.AgentProfiles.empty()) TRY(validateAgentProfileReports(reply.AgentProfiles, reports));
  // No reports means no second registration is sent.
  if (reports.empty()) return nullptr;
  body.SetAgentProfiles(reports);
  registrationResponse published = TRY(sendRegistration(ctx, body));
  // Publication re-registers with the profiles added, and the trimmed reply id must still equal
  // the id that was adopted.
  if (base::TrimSpace(published.ID) != workerID)
    return base::New("worker register response changed id during profile publication");
  return validateAgentProfiles(workerID, published.AgentProfiles);
}

base::Result<std::string> Client::Register(const base::Context& ctx,
                                           const workercore::Registration& registration) {
  // A stored credential that does not match the requested worker id is discarded before any
  // request goes out.
  TRY(discardMismatchedCredential(registration.WorkerID));
  registrationBody body = TRY(registrationBodyFor(registration));
  std::string knownID(base::TrimSpace(registration.WorkerID));
  // With no id in the registration, the id taken from the credential is used for the early reauth
  // setup.
  if (knownID.empty()) knownID = workerIDFromCredential(auth_.Credential());
  (void)ensureAccountReauth(knownID, registration.Name, registration.Host);

  registrationResponse reply = TRY(sendRegistration(ctx, body));
  const std::string workerID(base::TrimSpace(reply.ID));
  if (workerID.empty()) return base::Fail(ErrRegisterMissingID);
  (void)ensureAccountReauth(workerID, registration.Name, registration.Host);
  TRY(publishProfilesAtRegistration(ctx, registration, body, reply, workerID));

  workercore::Registration snapshot = registration;
  snapshot.WorkerID = workerID;
  {
    // The snapshot is stored under the journal mutex because the renewal thread reads it under
    // that same lock.
    std::lock_guard lock(journal_->Mu());
    runtimeID_ = body.RuntimeID;
    workerID_ = workerID;
    registrationSnapshot_ = std::move(snapshot);
  }
  // Renewal starts only after the snapshot exists, since maintainWorkerCredential renews nothing
  // without one.
  ensureCredentialRenewal();
  (void)ensureAccountReauth(workerID, registration.Name, registration.Host);
  return workerID;
}

}  // namespace workerhttp
