// The stopped-source reconciliation: opening a stopped worker's journal with the
// handoff's reporting credential, delivering what it still owes, and the cut-over
// receipt that tells the Manager the journal was left clean.
#include "workerhttp/client.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include <sodium.h>
#include <nlohmann/json.hpp>

#include "base/json/reader.h"
#include "base/sprintf.h"
#include "base/system/hash.h"
#include "base/system/os_error.h"
#include "base/system/path.h"
#include "base/text/base64.h"
#include "base/text/duration.h"
#include "base/text/strings.h"
#include "fw/atomicio/atomicio.h"
#include "workerhttp/execution/stopped_source.h"
#include "workerhttp/execution/stopped_source_paths.h"
#include "workerhttp/execution/stopped_source_wire.h"
#include "workerhttp/identity/jwt.h"
#include "workerhttp/journal/journal.h"
#include "workerhttp/journal/private_state_file.h"
#include "workerhttp/request/route_path.h"
#include "workerhttp/stopped_source_reconciler.h"

namespace workerhttp {
namespace {

constexpr mode_t kReceiptMode = 0600;
// A receipt is a dozen short members; anything bigger is not one.
constexpr std::size_t kReceiptLimit = 64 * 1024;
// Beyond the journal's own passes: the facts, the receipt, the process's exit.
constexpr auto kClosingMargin = std::chrono::seconds(1);

// What the end of a reconciliation needs after its last request, in passes over the
// journal: a save the requests' end may find under way, the save of what they changed
// and the digest's read. A pass measured as the load is slower than either of the
// others, which leaves room for a machine that runs them slower than it ran the load.
std::chrono::nanoseconds closingReserve(const Journal& journal) {
  return 3 * journal.PassCost() + kClosingMargin;
}

// The requests' own bound ended them, rather than a cancellation or an answer.
bool outOfTime(const base::Context& requests, const base::Error& err) {
  return base::Is(err, base::ErrDeadlineExceeded) &&
         base::Is(requests.Err(), base::ErrDeadlineExceeded);
}

// The failure of a reconciliation whose bound ran out before the journal's proof: the
// journal's size is what a Manager can act on, since the load's cost grows with it.
base::Error undeliveredInTime(const std::string& path, std::chrono::nanoseconds reserve,
                              const base::Error& err) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0)
    return base::Errorf(
        "stopped Worker journal left no time within the bound for its ownership proof "
        "(closing it keeps %s): %w",
        base::FormatDuration(reserve), err);
  return base::Errorf(
      "stopped Worker journal of %d bytes left no time within the bound for its ownership "
      "proof (closing it keeps %s): %w",
      static_cast<std::int64_t>(info.st_size), base::FormatDuration(reserve), err);
}

bool completeIdentity(const StoppedSource& source) {
  for (std::string_view text :
       {source.WorkerID, source.RuntimeID, source.HandoffID, source.ManagerInstanceID,
        source.CapabilityID, source.Capability, source.IdempotencyKey, source.SourcePIDStartTime})
    if (base::IsBlank(text)) return false;
  return source.ExpectedGeneration >= 1 && source.SourcePID >= 1 &&
         canonicalSHA256(source.SourceStopProofSHA256) && canonicalSHA256(source.ManifestSHA256);
}

bool completePaths(const StoppedSourceConfig& config) {
  for (std::string_view text :
       {std::string_view(config.Source.ManagerStateDir),
        std::string_view(config.Client.IdentityPath),
        std::string_view(config.Client.CredentialPath), std::string_view(config.Client.JournalPath),
        std::string_view(config.Source.ReceiptPath), std::string_view(config.Source.TransitionID)})
    if (base::IsBlank(text)) return false;
  return true;
}

base::Error checkSourcePaths(StoppedSourceConfig& config) {
  stoppedSourcePaths checked = TRY(validateStoppedSourcePaths(
      config.Source.ManagerStateDir,
      {{.Name = "identity", .Path = config.Client.IdentityPath, .Required = true},
       {.Name = "credential", .Path = config.Client.CredentialPath, .Required = false},
       {.Name = "journal", .Path = config.Client.JournalPath, .Required = true},
       {.Name = "receipt", .Path = config.Source.ReceiptPath, .Required = false}}));
  config.Source.ReceiptPath = checked.Entries.back().Path;
  return nullptr;
}

// Fails when the journal file cannot be looked at, without following a final link.
base::Error lookAtJournal(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0)
    return base::Errorf("exact stopped Worker journal is unavailable: %w",
                        base::PathError("lstat", path, errno));
  return nullptr;
}

// The receipt on disk may be replaced only when it records this same transition,
// told by what cannot change within it: its ids, the journal's path and the stopped
// process (id, start, executable). The journal's digest and counts are left out: the
// backend may settle entries after the interruption, and the flush then drops them, so
// the interrupted runtime's own receipt holds facts that are no longer true; the new
// receipt replaces them. One the interrupted runtime wrote itself lacks the two
// handoff members.
bool sameTransition(const stoppedSourceReceipt& prior, const stoppedSourceReceipt& next) {
  auto emptyOr = [](const std::string& seen, const std::string& want) {
    return seen.empty() || seen == want;
  };
  return prior.SchemaVersion == 1 && prior.TransitionID == next.TransitionID &&
         prior.WorkerID == next.WorkerID && prior.RuntimeID == next.RuntimeID &&
         emptyOr(prior.HandoffID, next.HandoffID) &&
         prior.JournalPathSHA256 == next.JournalPathSHA256 && prior.SourcePID == next.SourcePID &&
         prior.SourcePIDStartTime == next.SourcePIDStartTime &&
         prior.ManifestSHA256 == next.ManifestSHA256 &&
         emptyOr(prior.SourceStopProofSHA256, next.SourceStopProofSHA256);
}

base::Result<std::optional<stoppedSourceReceipt>> readPriorReceipt(const std::string& path) {
  auto text = readPrivateStateFile(path, kReceiptLimit,
                                   base::New("receipt must be an owner-private regular file"));
  if (!text) return base::Fail(base::Errorf("read prior stopped Worker receipt: %w", text.error()));
  if (!*text) return std::nullopt;
  const base::Error foreign = base::New("stopped Worker receipt belongs to another transition");
  auto value = base::json::Parse(**text);
  if (!value) return base::Fail(foreign);
  auto prior = stoppedSourceReceipt::FromJSON(*value);
  if (!prior) return base::Fail(foreign);
  return *prior;
}

}  // namespace

base::Result<std::unique_ptr<Client>> NewStoppedSourceReconciler(const base::Context& ctx,
                                                                 StoppedSourceConfig config) {
  if (base::Error err = ctx.Err()) return base::Fail(err);
  if (!completeIdentity(config.Source))
    return base::Fail(base::New("stopped Worker source identity is incomplete"));
  if (!completePaths(config))
    return base::Fail(base::New("stopped Worker source state paths are incomplete"));
  TRY(checkSourcePaths(config));
  TRY(lookAtJournal(config.Client.JournalPath));
  std::unique_ptr<Client> client = TRY(Client::newClient(config.Client, /*stopped=*/true));
  // The client's destructor closes it, releasing the journal lock, on every failure.
  TRY(client->adoptStoppedSourceIdentity(config.Source));
  std::string credential = TRY(client->requestStoppedSourceCredential(ctx, config.Source));
  const bool sameSource = workerIDFromCredential(credential) == config.Source.WorkerID;
  if (sameSource) client->adoptStoppedSourceCredential(credential);
  sodium_memzero(credential.data(), credential.size());
  if (!sameSource)
    return base::Fail(base::New("stopped Worker credential names a different source"));
  return client;
}

base::Error Client::adoptStoppedSourceIdentity(const StoppedSource& source) {
  if (journal_->Path().empty()) return base::New("stopped Worker journal is not configured");
  std::lock_guard lock(journal_->Mu());
  runtimeID_ = std::string(base::TrimSpace(source.RuntimeID));
  workerID_ = std::string(base::TrimSpace(source.WorkerID));
  return nullptr;
}

void Client::adoptStoppedSourceCredential(const std::string& credential) {
  auth_.SetCredential(credential);
}

base::Result<std::string> Client::requestStoppedSourceCredential(const base::Context& ctx,
                                                                 const StoppedSource& source) {
  const std::string path =
      TRY(RoutePath("/worker/runtime/handoffs/{}/source-reporting-credential", {source.HandoffID}));
  const stoppedCredentialRequest body{.Capability = source.Capability,
                                      .CapabilityID = source.CapabilityID,
                                      .ExpectedGeneration = source.ExpectedGeneration,
                                      .IdempotencyKey = source.IdempotencyKey,
                                      .ManagerInstanceID = source.ManagerInstanceID};
  stoppedCredentialEnvelope reply;
  BackendCall call{.Method = "POST", .Path = path, .Body = RecordBody(body)};
  call.Reply = DecodeRecord(&reply);
  // The handoff is authorised by the account token and the capability; no polling
  // credential of the stopped worker is sent.
  if (base::Error err = core_->requestWithCredential(ctx, call, ""))
    return base::Fail(base::Errorf("request exact stopped Worker reporting credential: %w", err));
  if (reply.WorkerID != source.WorkerID || base::IsBlank(reply.PollCredentialEnvelope))
    return base::Fail(
        base::New("stopped Worker credential response did not match the exact source"));
  auto sealed = base::Base64Decode(reply.PollCredentialEnvelope, base::Base64Variant::Standard);
  if (!sealed)
    return base::Fail(
        base::Errorf("decode stopped Worker credential envelope: %w", sealed.error()));
  auto opened = openSealedBox(identity_, *sealed);
  if (!opened) return base::Fail(base::New("decrypt stopped Worker credential envelope"));
  std::string credential(base::TrimSpace(*opened));
  sodium_memzero(opened->data(), opened->size());
  if (credential.empty())
    return base::Fail(base::New("decrypt stopped Worker credential envelope"));
  return credential;
}

StoppedSourceReconciliation Client::ReconcileStoppedSource(const base::Context& ctx,
                                                           const StoppedSource& source) {
  // The requests end early enough for what must follow them within the caller's bound:
  // a save of what they changed and the digest's read of the whole file, which no
  // deadline can cut short. What they leave unsent stays in the journal for the next
  // run, as after any failed request.
  base::Context requests = ctx;
  base::ScopedCancel endRequests;
  const std::chrono::nanoseconds reserve = closingReserve(*journal_);
  if (std::optional<base::Context::TimePoint> deadline = ctx.Deadline()) {
    auto [bounded, cancel] = base::WithDeadline(ctx, *deadline - reserve);
    requests = bounded;
    endRequests = base::ScopedCancel(cancel);
  }
  std::vector<base::Error> failures;
  base::Error proof = validateStoppedSourceJournal(requests, source);
  if (proof) {
    if (!outOfTime(requests, proof)) return {.Failure = proof};
    // The journal was not found to be another's: the time to show whose it is ran out,
    // which a large journal's load on a busy machine can take all of. Nothing is sent;
    // the facts are those of the file as it stands, all of it left for the retry.
    failures.push_back(undeliveredInTime(journal_->Path(), reserve, proof));
  }
  if (!proof) {
    if (base::Error err = writeCredential(auth_.Credential()))
      return {.Failure =
                  base::Errorf("persist exact stopped Worker reporting credential: %w", err)};
    failures.push_back(ReconcileUpdateCutover(requests));
  }

  const workercore::UpdateCutoverStatus counts = UpdateCutoverFacts();
  auto digest = UpdateCutoverJournalSHA256();
  const X25519Key& publicKey = identity_.PublicKey();
  StoppedSourceCutoverFacts facts{
      .WorkerID = source.WorkerID,
      .RuntimeID = source.RuntimeID,
      .HandoffID = source.HandoffID,
      .JournalSHA256 = digest ? *digest : std::string(),
      .Unflushed = counts.Unflushed,
      .AcknowledgedUnknown = counts.AcknowledgedUnknown,
      .LedgerError = counts.LedgerError,
      .DevicePublicKeySHA256 = base::SHA256Hex(
          std::string_view(reinterpret_cast<const char*>(publicKey.data()), publicKey.size())),
  };
  if (facts.LedgerError)
    failures.push_back(base::New("stopped Worker journal ledger is unreadable"));
  if (facts.Unflushed != 0)
    failures.push_back(
        base::Errorf("stopped Worker journal retains %d publication facts", facts.Unflushed));
  if (!digest) failures.push_back(digest.error());
  base::Error failure = base::Join(std::move(failures));
  if (!failure) failure = writeStoppedSourceReceipt(source, facts);
  return {.Facts = std::move(facts), .Failure = failure};
}

base::Error Client::writeStoppedSourceReceipt(const StoppedSource& source,
                                              const StoppedSourceCutoverFacts& facts) {
  if (!canonicalSHA256(facts.JournalSHA256) || facts.LedgerError || facts.Unflushed != 0)
    return nullptr;
  const stoppedSourceReceipt receipt{
      .SchemaVersion = 1,
      .TransitionID = source.TransitionID,
      .WorkerID = source.WorkerID,
      .RuntimeID = source.RuntimeID,
      .HandoffID = source.HandoffID,
      .JournalPathSHA256 = base::SHA256Hex(base::CleanPath(journal_->Path())),
      .JournalSHA256 = facts.JournalSHA256,
      .Unflushed = facts.Unflushed,
      .AcknowledgedUnknown = facts.AcknowledgedUnknown,
      .SourcePID = source.SourcePID,
      .SourcePIDStartTime = source.SourcePIDStartTime,
      .ManifestSHA256 = source.ManifestSHA256,
      .SourceStopProofSHA256 = source.SourceStopProofSHA256,
  };
  std::optional<stoppedSourceReceipt> prior = TRY(readPriorReceipt(source.ReceiptPath));
  if (prior && !sameTransition(*prior, receipt))
    return base::New("stopped Worker receipt belongs to another transition");
  if (base::Error err = atomicio::WriteJSON(source.ReceiptPath, receipt.ToJSON(), kReceiptMode))
    return base::Errorf("publish stopped Worker cutover receipt: %w", err);
  return nullptr;
}

}  // namespace workerhttp
