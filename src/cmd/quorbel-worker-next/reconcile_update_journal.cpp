/*
 * Runs one stopped-source journal reconciliation for the managed process. reconcileUpdateJournal
 * first requires the managed flag, then reads and parses the request and checks it against the
 * environment with inScope. Next it builds the reconciler configuration from state paths,
 * environment variables and the account configuration. Finally it runs the reconciler under a
 * 30-second context. Every step before the run returns on its first failure and writes nothing.
 * After the run, the facts are written before the reconciliation's own failure is returned.
 */
#include "cmd/quorbel-worker-next/reconcile_update_journal.h"

#include <chrono>
#include <memory>
#include <string>

#include "base/concurrency/context.h"
#include "base/sprintf.h"
#include "base/system/fd.h"
#include "base/system/hash.h"
#include "base/system/path.h"
#include "base/text/strings.h"
#include "cmd/quorbel-worker-next/config/account_config.h"
#include "cmd/quorbel-worker-next/config/environment.h"
#include "cmd/quorbel-worker-next/config/state_paths.h"
#include "cmd/quorbel-worker-next/stopped_source_request.h"
#include "workerhttp/execution/stopped_source.h"
#include "workerhttp/stopped_source_reconciler.h"

namespace cmd {
namespace {

// The one deadline shared by opening the reconciler and the reconciliation itself.
constexpr auto kReconcileTimeout = std::chrono::seconds(30);

// The request names the managed process this subcommand runs for.
bool inScope(const stoppedSourceCommandInput& request) {
  // The state directory must be absolute and already in the form CleanPath gives it, so a path
  // that CleanPath would rewrite is out of scope.
  const std::string stateDir = exactEnv("QUORBEL_MANAGER_STATE_DIR");
  const std::string runtimeID = env("QUORBEL_RUNTIME_ID", "");
  // The runtime id must be set and equal. The other three ids use an empty default, so an unset
  // variable matches only an empty field in the request.
  return !stateDir.empty() && stateDir.front() == '/' && stateDir == base::CleanPath(stateDir) &&
         !env("QUORBEL_WORKER_STATE_KEY", "").empty() && !runtimeID.empty() &&
         runtimeID == request.RuntimeID &&
         env("QUORBEL_MANAGER_INSTANCE_ID", "") == request.ManagerInstanceID &&
         env("QUORBEL_REGISTERED_WORKER_ID", "") == request.WorkerID &&
         env("QUORBEL_RUNTIME_HANDOFF_ID", "") == request.HandoffID;
}

base::Result<workerhttp::StoppedSourceConfig> stoppedSourceConfig(
    const stoppedSourceCommandInput& request) {
  const std::string stateKey = env("QUORBEL_WORKER_STATE_KEY", "");
  workerhttp::ClientConfig client{
      .IdentityPath = workerStatePath(stateKey, "", "poll-identity"),
      .CredentialPath = pollingCredentialPath(stateKey, request.RuntimeID, request.HandoffID),
      .JournalPath = workerStatePath(stateKey, request.RuntimeID, "journal")};
  // An empty path means the state key, runtime id or handoff id could not yield one, and nothing
  // should be opened.
  if (client.IdentityPath.empty() || client.CredentialPath.empty() || client.JournalPath.empty())
    return base::Fail(base::New("managed Worker state paths are unavailable"));
  // The receipt sits beside the journal and is named by the SHA-256 hex of the transition id. Each
  // transition gets its own file, and the id's raw characters never reach the path.
  const std::string receiptPath =
      base::JoinPath({base::DirPath(client.JournalPath),
                      "update-cutover-" + base::SHA256Hex(request.TransitionID) + ".json"});
  client.BaseURL = env("QUORBEL_API_URL", "");
  if (client.BaseURL.empty()) return base::Fail(base::New("managed Backend URL is unavailable"));
  runtimeAccountConfig account = TRY(readRuntimeAccountConfig());
  // A token of only blanks counts as missing, but the token is passed on untrimmed.
  if (base::TrimSpace(account.Token).empty())
    return base::Fail(base::New("managed account authorization is missing"));
  client.Token = account.Token;
  return workerhttp::StoppedSourceConfig{
      .Client = std::move(client),
      .Source = {.ManagerStateDir = exactEnv("QUORBEL_MANAGER_STATE_DIR"),
                 .WorkerID = request.WorkerID,
                 .RuntimeID = request.RuntimeID,
                 .HandoffID = request.HandoffID,
                 .ManagerInstanceID = request.ManagerInstanceID,
                 .CapabilityID = request.CapabilityID,
                 .Capability = request.Capability,
                 .ExpectedGeneration = request.ExpectedGeneration,
                 .IdempotencyKey = request.IdempotencyKey,
                 .SourcePID = request.SourcePID,
                 .SourcePIDStartTime = request.SourcePIDStartTime,
                 .SourceStopProofSHA256 = request.SourceStopProofSHA256,
                 .ReceiptPath = receiptPath,
                 .TransitionID = request.TransitionID,
                 .ManifestSHA256 = request.ManifestSHA256}};
}

base::Result<stoppedSourceCommandInput> readRequest(int input) {
  auto text = base::ReadAll(input, kStoppedSourceRequestLimit);
  // A request over kStoppedSourceRequestLimit gets its own size error; any other read error is
  // wrapped.
  if (!text && base::Is(text.error(), base::ErrReadLimit))
    return base::Fail(stoppedSourceRequestSizeError());
  if (!text)
    return base::Fail(base::Errorf("read stopped Worker reconciliation request: %w", text.error()));
  return parseStoppedSourceRequest(*text);
}

}  // namespace

base::Error reconcileUpdateJournal(int input, int output) {
  // Only the exact value "1" is accepted; an unset or other value stops before the request is
  // read.
  if (exactEnv("QUORBEL_MANAGER_MANAGED") != "1")
    return base::New("stopped Worker journal reconciliation requires a managed Worker context");
  stoppedSourceCommandInput request = TRY(readRequest(input));
  if (!inScope(request))
    return base::New("stopped Worker reconciliation scope does not match the managed process");
  workerhttp::StoppedSourceConfig config = TRY(stoppedSourceConfig(request));

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kReconcileTimeout);
  // Releases the timeout context on every return, including the TRY returns below.
  base::ScopedCancel cancelOnReturn(cancel);
  // The client closes, releasing the journal lock, when it goes out of scope.
  std::unique_ptr<workerhttp::Client> client =
      TRY(workerhttp::NewStoppedSourceReconciler(ctx, config));
  workerhttp::StoppedSourceReconciliation result =
      client->ReconcileStoppedSource(ctx, config.Source);
  // The facts are written even when result.Failure is set, so the caller sees them either way.
  if (base::Error err = base::WriteAll(output, result.Facts.ToJSON() + "\n"))
    return base::Errorf("write stopped Worker reconciliation facts: %w", err);
  return result.Failure;
}

}  // namespace cmd
