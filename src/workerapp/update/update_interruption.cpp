// Interrupting the runtime for an update: the gate closes, admitted work is cancelled
// and waited for, every live session is stopped by its own loop, the journal is
// reconciled, and the cut-over receipt is written for the successor.
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/concurrency/chan.h"
#include "base/concurrency/select.h"
#include "base/system/folders.h"
#include "base/system/hash.h"
#include "base/system/path.h"
#include "base/text/strings.h"
#include "fw/atomicio/atomicio.h"
#include "fw/procid/procid.h"
#include "workerapp/runtime.h"
#include "workerapp/update/update_cutover_receipt.h"
#include "workercore/backend_capabilities.h"

namespace workerapp {
namespace {

// Owner-only modes for the receipt and its folder; the folder's mode is reapplied with chmod, so a
// folder that already existed with a wider mode is narrowed.
constexpr mode_t kReceiptFolderMode = 0700;
constexpr mode_t kReceiptMode = 0600;

}  // namespace

// The transition must be the one prepared for draining. After the gate closes, every failure
// returns a ready:false reply rather than an error and leaves the gate closed, so a later call
// with the same id can pick up from there.
base::Result<nlohmann::json> Runtime::interruptForUpdate(const base::Context& ctx,
                                                         std::string_view transitionID,
                                                         const std::string& runtimeID) {
  const std::string trimmed(base::TrimSpace(transitionID));
  if (trimmed.empty()) return base::Fail(base::New("update interruption requires a transition ID"));
  std::string workerID;
  {
    std::lock_guard lock(mu_);
    if (trimmed != drainTransitionID_)
      return base::Fail(base::New("update interruption transition was not prepared"));
    workerID = workerID_;
  }
  // A gate already closed for another transition fails here as an error, not as a not-ready reply.
  std::shared_ptr<const base::Signal> idle = TRY(updateGate_.close(trimmed));
  auto notReady = [&](std::string_view reason) {
    return nlohmann::json{{"ready", false},
                          {"transition_id", trimmed},
                          {"worker_id", workerID},
                          {"runtime_id", runtimeID},
                          {"reason", reason}};
  };
  {
    base::SignalCase idleCase(*idle);
    base::DoneCase doneCase(ctx);
    auto fired = base::Select(idleCase, doneCase);
    // Case 0 is the idle signal; when ctx ends first, admitted work is still in flight.
    if (!fired || *fired != 0) return notReady("native_operation_in_flight");
  }
  std::vector<std::shared_ptr<activeSession>> sessions;
  {
    std::lock_guard lock(mu_);
    // The records are copied out under the lock so that the stops, which wait on each loop, run
    // without holding mu_.
    for (const auto& [id, record] : sessions_) sessions.push_back(record);
  }
  for (const std::shared_ptr<activeSession>& record : sessions) {
    // The first session not confirmed stopped ends the interruption; the sessions after it are not
    // asked.
    if (std::optional<std::string> reason = stopSessionThroughItsLoop(ctx, trimmed, *record))
      return notReady(*reason);
  }
  if (cutover_ == nullptr) return notReady("journal_cutover_unsupported");
  if (base::Error err = cutover_->ReconcileUpdateCutover(ctx))
    return notReady("journal_reconciliation_pending");
  const workercore::UpdateCutoverStatus facts = cutover_->UpdateCutoverFacts();
  // Any unflushed entry blocks the receipt, which is why the receipt records Unflushed as 0 rather
  // than copying the fact.
  if (facts.LedgerError || facts.Unflushed != 0) return notReady("journal_publication_pending");
  auto journalSHA256 = cutover_->UpdateCutoverJournalSHA256();
  if (!journalSHA256) return notReady("journal_digest_unavailable");
  if (config_.UpdateReceiptDir.empty() || config_.UpdateJournalPath.empty())
    return notReady("update_receipt_path_unavailable");
  const int pid = ::getpid();
  auto startTime = procid::StartTime(ctx, pid);
  // An empty start time counts as missing, because the receipt must tell this process apart from a
  // later one with the same pid.
  if (!startTime || startTime->empty()) return notReady("source_process_identity_unavailable");
  auto manifest = runningManifestSHA256();
  if (!manifest) return notReady("source_manifest_unavailable");
  const updateCutoverReceipt receipt{
      .SchemaVersion = 1,
      .TransitionID = trimmed,
      .WorkerID = workerID,
      .RuntimeID = runtimeID,
      .JournalPathSHA256 = base::SHA256Hex(base::CleanPath(config_.UpdateJournalPath)),
      .JournalSHA256 = *journalSHA256,
      .Unflushed = 0,
      .AcknowledgedUnknown = facts.AcknowledgedUnknown,
      .SourcePID = pid,
      .SourcePIDStartTime = *startTime,
      .ManifestSHA256 = *manifest};
  if (base::MakeFolders(config_.UpdateReceiptDir, kReceiptFolderMode) ||
      ::chmod(config_.UpdateReceiptDir.c_str(), kReceiptFolderMode) != 0)
    return notReady("update_receipt_storage_unavailable");
  const std::string path =
      base::JoinPath({config_.UpdateReceiptDir, updateCutoverReceiptName(trimmed)});
  // The receipt is written to a fixed name per transition, so a repeated interruption for the same
  // id replaces it.
  if (atomicio::WriteJSON(path, receipt.ToJSON(), kReceiptMode))
    return notReady("update_receipt_storage_unavailable");
  return nlohmann::json{{"ready", true},
                        {"transition_id", receipt.TransitionID},
                        {"worker_id", receipt.WorkerID},
                        {"runtime_id", receipt.RuntimeID},
                        {"journal_sha256", receipt.JournalSHA256},
                        {"unflushed", 0},
                        {"acknowledged_unknown", receipt.AcknowledgedUnknown},
                        {"source_pid", receipt.SourcePID},
                        {"source_pid_start_time", receipt.SourcePIDStartTime},
                        {"manifest_sha256", receipt.ManifestSHA256}};
}

// Hands the session's loop a stop request and waits for its answer; the not-ready
// reason when the session could not be confirmed stopped.
std::optional<std::string> Runtime::stopSessionThroughItsLoop(const base::Context& ctx,
                                                              const std::string& transitionID,
                                                              activeSession& record) {
  auto reply = base::MakeChan<base::Error>(1);
  {
    base::SendCase<sessionUpdateInterrupt> offer(
        record.updateInterrupt,
        sessionUpdateInterrupt{.transitionID = transitionID, .ctx = ctx, .done = reply});
    base::DoneCase doneCase(ctx);
    base::SignalCase endedCase(record.done);
    auto fired = base::Select(offer, doneCase, endedCase);
    // Cases are 0 for the handed-over request, 1 for ctx ending and 2 for the loop ending; a loop
    // that had already ended counts as stopped.
    if (!fired || *fired == 1) return "session_control_deadline";
    if (*fired == 2) return std::nullopt;  // The loop had already ended.
  }
  std::optional<base::Error> answer;
  base::RecvCase<base::Error> answerCase(reply, &answer);
  base::DoneCase doneCase(ctx);
  base::SignalCase endedCase(record.done);
  auto fired = base::Select(answerCase, doneCase, endedCase);
  if (!fired || *fired == 1) return "session_control_deadline";
  // The loop may end after answering, leaving its reply in the one-slot channel; a failure found
  // there counts as unconfirmed, and an empty channel or a null error counts as stopped.
  if (*fired == 2) {
    auto late = reply->TryRecv();
    if (late && *late && **late) return "native_stop_unconfirmed";
    return std::nullopt;
  }
  if (answer && *answer) return "native_stop_unconfirmed";
  return std::nullopt;
}

}  // namespace workerapp
