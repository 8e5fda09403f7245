/*
 * Builds and tears down the backend client. Client::New checks and trims the configuration, then
 * loads the device identity, the runtime polling credential and the journal before constructing,
 * so a constructed client holds all three. The client passes itself to its request core as
 * RequestState, through which the core reads authentication, the polling credential and the worker
 * id and reports rejections. Journal queries and the update cutover go to the journal, which is
 * supplied with this client's in-memory sets and its flush and replay steps.
 */
#include "workerhttp/client.h"

#include <utility>

#include "base/concurrency/clock.h"
#include "base/sprintf.h"
#include "base/text/strings.h"
#include "base/text/url.h"
#include "workerhttp/identity/polling_credential.h"
#include "workerhttp/journal/journal.h"
#include "workerhttp/request/attachment_download.h"

namespace workerhttp {

const base::Error ErrBackendURLInvalid =
    base::Sentinel("backend URL must be an absolute HTTP(S) URL");
const base::Error ErrBackendTokenRequired = base::Sentinel("backend token is required");
const base::Error ErrIdentityCredentialPathsEqual =
    base::Sentinel("device identity and runtime credential paths must differ");

namespace {

// A token of "  abc\n" becomes "abc"; a whitespace-only token becomes empty and then fails the
// required-token check.
void trimConfig(ClientConfig& config) {
  config.Token = std::string(base::TrimSpace(config.Token));
  config.RuntimeCapability = std::string(base::TrimSpace(config.RuntimeCapability));
  config.IdentityPath = std::string(base::TrimSpace(config.IdentityPath));
  config.CredentialPath = std::string(base::TrimSpace(config.CredentialPath));
  config.JournalPath = std::string(base::TrimSpace(config.JournalPath));
}

base::Result<std::string> readCredential(const std::string& path) {
  // An empty path means no credential file: the result is an empty credential, not a failure.
  if (path.empty()) return std::string();
  auto credential = readPollingCredential(path);
  if (!credential)
    return base::Fail(base::Errorf("read runtime polling credential: %w", credential.error()));
  return credential;
}

}  // namespace

base::Result<std::unique_ptr<Client>> Client::New(ClientConfig config) {
  return newClient(std::move(config), /*stopped=*/false);
}

// The URL, the token and the path clash are checked before any identity, credential or journal is
// loaded. The clash check runs only for a non-empty CredentialPath, so two empty paths are
// accepted.
base::Result<std::unique_ptr<Client>> Client::newClient(ClientConfig config, bool stopped) {
  auto base = base::ParseHTTPURL(base::TrimSpace(config.BaseURL));
  if (!base) return base::Fail(ErrBackendURLInvalid);
  trimConfig(config);
  if (config.Token.empty()) return base::Fail(ErrBackendTokenRequired);
  if (!config.CredentialPath.empty() && config.CredentialPath == config.IdentityPath)
    return base::Fail(ErrIdentityCredentialPathsEqual);
  // New always passes stopped as false.
  pollingIdentity identity = TRY(loadOrCreateIdentity(config.IdentityPath, stopped));
  std::string credential = TRY(readCredential(config.CredentialPath));
  // Opening takes the journal's owner lock and releases it again on a failed load.
  std::unique_ptr<Journal> journal = TRY(Journal::Open(config.JournalPath));
  return std::make_unique<Client>(passkey{}, std::move(config), std::move(identity),
                                  std::move(credential), std::move(journal), std::move(*base));
}

Client::Client(passkey, ClientConfig config, pollingIdentity identity, std::string credential,
               std::unique_ptr<Journal> journal, base::URL base)
    : config_(std::move(config)),
      clock_(config_.Clock != nullptr ? *config_.Clock : base::RealClock()),
      identity_(std::move(identity)),
      journal_(std::move(journal)),
      auth_(config_.Token, std::move(credential)),
      core_(std::make_unique<RequestCore>(std::move(base), config_.RuntimeCapability,
                                          static_cast<RequestState&>(*this), config_.HTTP)),
      senders_([this](const std::string& sessionID, bool everything) {
        // Each sender round calls back into senderRound with the session id and whether to send
        // everything.
        return senderRound(sessionID, everything);
      }) {}

// The destructor discards Close's error; call Close first to see it.
Client::~Client() { (void)Close(); }

base::Error Client::Close() {
  {
    // closing_ is set under the journal's lock, the same lock that guards the registered worker
    // and runtime ids.
    std::lock_guard lock(journal_->Mu());
    closing_ = true;
  }
  // auth_.Close reports whether this is the first close; later calls still stop senders and join
  // threads but return without closing the journal again.
  const bool first = auth_.Close();
  // The background threads and the event senders end once the background context is
  // cancelled (what a sender had not sent stays journalled); none holds a lock the
  // caller could be holding, so joining here cannot deadlock.
  senders_.Close();
  background_.JoinAll();
  if (!first) return nullptr;
  return journal_->Close();
}

base::Time Client::now() const { return clock_.Now(); }

std::uint64_t Client::JournalSavesWritten() const { return journal_->SavesWritten(); }

std::string Client::RegisteredWorkerID() const {
  std::lock_guard lock(journal_->Mu());
  return workerID_;
}

std::string Client::RegisteredRuntimeID() const {
  std::lock_guard lock(journal_->Mu());
  return runtimeID_;
}

// The request core's view of the client.

RequestState::Authentication Client::ReadAuthentication() const {
  // Token and rejection are read together in one call, so the pair stays consistent.
  auto [token, rejection] = auth_.TokenAndRejection();
  return {std::move(token), std::move(rejection)};
}

std::string Client::PollingCredential() const { return auth_.Credential(); }

std::string Client::WorkerID() const { return RegisteredWorkerID(); }

void Client::LockAccountAuthentication(const std::string& token) {
  (void)lockAccountAuthLocally(token);
}

void Client::RecordCredentialRejection(const std::string& credential,
                                       const base::Error& rejection) {
  rejectWorkerCredential(credential, rejection);
}

// Journal capabilities.

registrationGateFacts Client::gateFacts() {
  // Narrows the local gate status to the two facts the registration gate uses.
  workercore::LocalGateStatus facts = LocalGateFacts();
  return {facts.RecoveryBacklog, facts.LedgerError};
}

workercore::LocalGateStatus Client::LocalGateFacts() {
  // Called with the general lock held, which guards both sets.
  return journal_->LocalGateFacts(now(), [this](const std::string& commandID) {
    return executions_.contains(commandID) || inflight_.contains(commandID);
  });
}

base::Error Client::ReconcileUpdateCutover(const base::Context& ctx) {
  CutoverSteps steps;
  steps.FlushSessionEvents = [this](const base::Context& stepCtx) {
    return flushSessionEvents(stepCtx, "*");
  };
  steps.ReplayOutstanding = [this](const base::Context& stepCtx) {
    return recoverOutstanding(stepCtx);
  };
  // The journal drives the cutover and calls the two steps; flushing passes "*" as its session
  // selector.
  return journal_->ReconcileUpdateCutover(ctx, steps);
}

workercore::UpdateCutoverStatus Client::UpdateCutoverFacts() {
  return journal_->UpdateCutoverFacts();
}

base::Result<std::string> Client::UpdateCutoverJournalSHA256() {
  return journal_->UpdateCutoverJournalSHA256();
}

base::Error Client::DownloadAttachment(const base::Context& ctx, const std::string& fileID,
                                       const std::filesystem::path& destination) {
  return workerhttp::DownloadAttachment(*core_, ctx, fileID, destination);
}

base::Error Client::request(const base::Context& ctx, const BackendCall& call) const {
  return core_->request(ctx, call);
}

base::Error Client::writeCredential(const std::string& credential) {
  // Writes to the configured CredentialPath, which may be empty when no credential file was
  // configured.
  return writePollingCredential(config_.CredentialPath, credential);
}

}  // namespace workerhttp
