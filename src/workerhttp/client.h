// workerhttp::Client: the worker's side of the backend's worker protocol. It owns
// the polling identity, the polling credential, the journal and the request core,
// and implements workercore::Backend with the optional capabilities the runtime
// looks for.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/concurrency/owned_threads.h"
#include "base/result.h"
#include "base/text/time.h"
#include "workercore/backend.h"
#include "workercore/backend_capabilities.h"
#include "workercore/ownership_claim_backend.h"
#include "workercore/registration.h"
#include "workerhttp/execution/event_change_saves.h"
#include "workerhttp/execution/event_send_locks.h"
#include "workerhttp/execution/session_event_batch.h"
#include "workerhttp/execution/session_event_senders.h"
#include "workerhttp/identity/account_auth.h"
#include "workerhttp/identity/polling_identity.h"
#include "workerhttp/identity/profiles.h"
#include "workerhttp/identity/registration_body.h"
#include "workerhttp/request/request.h"

namespace base {
class Clock;
}

namespace workerhttp {

class Journal;
struct accountReauthRequest;
struct boundaryState;
struct executionObservationWire;
struct journalExecution;
struct journalBoundaryTerminal;
struct journalSessionEvent;
struct journalTerminalCommit;
struct registrationResponse;
struct sessionLogInterest;
struct StoppedSource;
struct StoppedSourceReconciliation;
struct StoppedSourceCutoverFacts;
struct stoppedSessionOwner;
struct stoppedJournalOwners;
struct JournalState;

// Persists a replacement account token before the client uses it. A failure that
// wraps ErrReplacementTokenRefused (replacement_token.h) says this token can never be
// written: the client drops it and keeps the current one. Any other failure is
// retried with the same token after the next interval.
using TokenWriter = std::function<base::Error(const std::string& token)>;

// The timing of the client's background threads.
struct BackgroundOptions {
  // Credential renewal: this long before the credential expires; after a failed or
  // fruitless attempt, or without a known expiry, look again after RenewalRetry;
  // each attempt gets RenewalAttemptLimit.
  std::chrono::seconds RenewalLead = std::chrono::hours(1);
  std::chrono::seconds RenewalRetry = std::chrono::seconds(60);
  std::chrono::seconds RenewalAttemptLimit = std::chrono::seconds(30);
  // Account re-authentication: from this long before the token expires; a failed
  // start, or a token without a readable expiry, is looked at again after ReauthRetry.
  std::chrono::seconds ReauthLead = std::chrono::hours(24 * 7);
  std::chrono::seconds ReauthRetry = std::chrono::seconds(5);
  // Longest single sleep of a wait: the wall clock is looked at again after each, so
  // a machine that slept does not oversleep an expiry.
  std::chrono::nanoseconds WaitSlice = std::chrono::seconds(60);
};

// What the journal may hold unsent for one session before the loop appending its
// events waits for their sends: past it, the agent is read no faster than the backend
// takes its events.
inline constexpr std::size_t kMaxUnsentSessionEvents = 4096;
inline constexpr std::size_t kMaxUnsentSessionBytes = std::size_t{16} << 20;

struct SessionEventOptions {
  std::size_t MaxUnsentEvents = kMaxUnsentSessionEvents;
  std::size_t MaxUnsentBytes = kMaxUnsentSessionBytes;  // Their encoded events.
};

// What New needs. Paths left empty are not configured: no identity path keeps the
// key pair in memory, no credential path keeps the credential in memory, no journal
// path keeps the journal in memory.
struct ClientConfig {
  std::string BaseURL{};  // Absolute http or https URL.
  std::string Token{};    // The account token.
  TokenWriter WriteToken{};
  std::string RuntimeCapability{};  // Sent as "X-Quorbel-Runtime-Capability" when set.
  std::string IdentityPath{};
  std::string CredentialPath{};
  std::string JournalPath{};
  // The request limits (45 s per request by default).
  RequestOptions HTTP{};
  ProfileLoginProbe LoginProbe{};           // May be empty.
  AgentProfileReportsProbe ReportsProbe{};  // May be empty.
  base::Clock* Clock = nullptr;             // Null: the real clock. Must outlive the client.
  BackgroundOptions Background{};
  SessionEventOptions Events{};
};

// "backend URL must be an absolute HTTP(S) URL"
extern const base::Error ErrBackendURLInvalid;
// "backend token is required"
extern const base::Error ErrBackendTokenRequired;
// "device identity and runtime credential paths must differ"
extern const base::Error ErrIdentityCredentialPathsEqual;
// "decrypt polling credential envelope"
extern const base::Error ErrCredentialEnvelopeOpen;
// "worker registration did not accept credential proof"
extern const base::Error ErrCredentialProofRejected;
// "worker register response is missing id"
extern const base::Error ErrRegisterMissingID;

// Safe to share between the runtime's threads, the session threads and the control
// channel. Locks: the registration lock is held across a whole registration
// exchange; the general lock (the journal's Mu()) guards the registration facts;
// the authentication state has its own innermost lock. None is held across I/O
// except the registration lock.
class Client final : public workercore::Backend,
                     public workercore::OwnershipClaimBackend,
                     public workercore::accountAuthBackend,
                     public workercore::accountAuthEventBackend,
                     public workercore::agentProfileRefreshBackend,
                     public workercore::attachmentDownloader,
                     public workercore::localGateBackend,
                     public workercore::updateCutoverBackend,
                     public workercore::eventDeliveryDelayBackend,
                     public workercore::terminalCommitWithEventBackend,
                     public workercore::reportQueueBackend,
                     public workercore::reportWithEventBackend,
                     public workercore::sessionEventsBackend,
                     public workercore::sessionEventGroupBackend,
                     private RequestState {
  struct passkey {};

 public:
  // Checks the configuration, loads or creates the polling identity, reads the
  // credential file and takes and loads the journal. Failures:
  // ErrBackendURLInvalid, ErrBackendTokenRequired, ErrIdentityCredentialPathsEqual,
  // loadOrCreateIdentity's, "read runtime polling credential: %w", the journal's.
  // Blocks on file I/O.
  static base::Result<std::unique_ptr<Client>> New(ClientConfig config);
  // As New; with `stopped` set a missing polling identity is a failure
  // (ErrStoppedIdentityMissing) instead of being created.
  static base::Result<std::unique_ptr<Client>> newClient(ClientConfig config, bool stopped);

  Client(passkey, ClientConfig config, pollingIdentity identity, std::string credential,
         std::unique_ptr<Journal> journal, base::URL base);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() override;

  // Marks the client closed, cancels the background context (a request the threads
  // have in flight ends with it), joins the background threads (no lock held) and
  // releases the journal lock, returning the failure of releasing it. A second call
  // only joins and returns null.
  base::Error Close();

  // workercore::Backend.
  // Numbers the event (split when its text does not fit one event body) under the
  // session's cursor, journals it and hands the session's queue to its sender
  // (sessionEventSenders), which sends what is due (the session's whole queue when the
  // event has no delivery delay) in batches, one at a time. Returns once the save that
  // carries the event is done (appends at once share one save), without waiting for any
  // request; only while the session's queue holds more than SessionEventOptions allows
  // does it wait, under ctx, for its sends. Takes the general lock only.
  base::Error AppendSessionEvent(const base::Context& ctx, const std::string& sessionID,
                                 const workercore::SessionEvent& event) override;
  // workercore::sessionEventGroupBackend. As AppendSessionEvent, for all the events
  // at once, numbered in order and carried by one save.
  base::Error AppendSessionEvents(const base::Context& ctx, const std::string& sessionID,
                                  const std::vector<workercore::SessionEvent>& events) override;
  // workercore::sessionEventGroupBackend. Takes the general lock only.
  bool SessionEventsUnsent(const std::string& sessionID) override;
  // Waits, under ctx, until the session's sender has done every round asked of it;
  // returns its last round's failure or ctx's.
  base::Error SettleSessionEvents(const base::Context& ctx, const std::string& sessionID);
  // workercore::sessionEventsBackend. Numbers the events and queues them unsaved (the
  // events are moved from); past the unsent bound, saves and waits as an append does.
  base::Error QueueSessionEvents(const base::Context& ctx, const std::string& sessionID,
                                 std::vector<workercore::SessionEvent>& events) override;
  // One save carrying what was queued, then hands the session's queue to its sender
  // and settles (SettleSessionEvents).
  base::Error SendQueuedSessionEvents(const base::Context& ctx, const std::string& sessionID,
                                      bool everything) override;
  // Sends one "accepted" input receipt per delivered input, in order, each naming the
  // version the previous one returned, and records the last snapshot. Nothing is sent
  // once the boundary's inputs are all accepted. A failure stops at once (earlier
  // receipts stand) and leaves the recorded snapshot as it was.
  base::Error CommitBoundary(const base::Context& ctx, const std::string& sessionID,
                             const std::string& boundaryID,
                             const std::vector<workercore::Command>& commands,
                             const std::vector<workercore::NativeReceipt>& receipts) override;
  // Stages the turn's commit (identity, execution, outcome, report, the command's
  // staged events and the event counter; journaled before anything is sent; a replay
  // reuses the staged one), sends the session's earlier staged commits, then the
  // session's events numbered before it, then the commit; events numbered after it
  // stay queued until it is acknowledged. A backend without the atomic commit gets
  // the events, the report and the outcome as separate calls. Success forgets the
  // command entirely; any other failure keeps the commit staged for the poll's
  // replay. Nothing journaled or staged for the command: success without a request.
  // Holds the session's commit lock throughout, its event lock only to send events.
  base::Error CommitTerminal(const base::Context& ctx, workercore::ExecutionHandle& execution,
                             const std::string& outcome, const workercore::Report& report) override;
  // workercore::terminalCommitWithEventBackend: StageTerminalEvent under the report's
  // session and command, then CommitTerminal, with one save carrying both before the
  // commit is sent. Holds the session's commit lock throughout, its event lock while
  // numbering and to send events.
  workercore::TerminalEventCommit CommitTerminalWithEvent(
      const base::Context& ctx, workercore::ExecutionHandle& execution, const std::string& outcome,
      const workercore::Report& report, const workercore::SessionEvent& event) override;
  // Journals "terminal_pending" (the command in flight), sends the outcome
  // ("succeeded", "failed" or "cancelled", else "unsupported SessionExecution outcome
  // %q" with nothing changed) and forgets the command once acknowledged. While the
  // session's queued events hold the end of its turn back, the outcome is not sent
  // (it never overtakes them) and a failure says so; nor is it after a failed save.
  // A failed save, a failed request or a held outcome leaves the entry for the
  // recovery pass. Absent handle: nothing, success.
  base::Error Finish(const base::Context& ctx, workercore::ExecutionHandle& execution,
                     const std::string& outcome) override;
  // Journals the input's terminal receipt under its stable identity, then sends it
  // (flushBoundaryTerminal). A failed journal write sends nothing.
  base::Error FinishBoundary(const base::Context& ctx, const std::string& sessionID,
                             const std::string& boundaryID, const workercore::Command& command,
                             const workercore::NativeReceipt& receipt,
                             const std::string& stopReason) override;
  // Journals "native_start_sending", sends "native-started" and journals "running"
  // with the acknowledged revision (raised in the caller's handle). A failed save
  // before the request (nothing sent), a failed request or a failed save after it
  // hands the execution to reconcile. Absent handle: nothing, success.
  base::Error NativeStarted(const base::Context& ctx,
                            workercore::ExecutionHandle& execution) override;
  // PollWithOwnershipClaims with no sessions being drained.
  base::Result<std::vector<workercore::Command>> Poll(
      const base::Context& ctx, const std::string& workerID,
      const std::vector<std::string>& liveSessionIDs) override;
  // Moves the boundary forward from the state the backend reports (result receipt,
  // then successor) and fetches its sealed inputs, each given the first command's
  // session capability once all are known to belong to its session. A boundary
  // whose inputs are all accepted yields InputsAccepted and no commands. provider is
  // the session's agent tool; result the finished turn's last result.
  base::Result<workercore::BoundaryPreparation> PrepareBoundary(
      const base::Context& ctx, const std::string& provider, const std::string& boundaryID,
      const workercore::Result& result, const std::vector<workercore::Command>& commands) override;
  // Moves the command's staged events into the queue, under the general lock only,
  // and hands the session's queue to its sender. The move rides on the next save: a
  // load puts staged events without a commit back into the queue anyway.
  base::Error PromoteTerminalEvents(const base::Context& ctx,
                                    const std::string& commandID) override;
  // Receipts the commands without execution identity, then adopts the claim the
  // backend made at poll time, hands out a live execution again, claims one execution
  // exactly or claims a boundary's inputs as one cohort; each claim is journaled
  // before its request. One entry per command (one for an adoption), absent where a
  // command carries no execution identity. Blocks on the network and the journal.
  base::Result<std::vector<workercore::ExecutionHandle>> Receive(
      const base::Context& ctx, const std::string& workerID,
      const std::vector<workercore::Command>& commands) override;
  // Sends "reconcile-claim-unknown" and parks the entry in "recovery_required"; the
  // execution stops being live first, whatever follows. Absent handle: nothing.
  base::Error RecoverUnknown(const base::Context& ctx,
                             workercore::ExecutionHandle& execution) override;
  // Registers the worker: discards a stored credential of another worker, sends the
  // registration (proving a sealed credential when the reply carries one), then
  // publishes the agent profiles of the reply with a second registration. Returns
  // the worker id. Blocks on the network; serialised with other registrations.
  base::Result<std::string> Register(const base::Context& ctx,
                                     const workercore::Registration& registration) override;
  // Journals the report and sends its session's queued reports in order, one at a
  // time; other sessions' reports leave with their own calls and the poll's replay. A
  // startup report (startup state set) takes the session's next worker state sequence
  // and the time now. "idle", "error" and "stopped" send the session's queued events
  // first, under the session's event lock; such a report stays the session's first,
  // holding back the session's others, while its session's events hold the end of its
  // turn back. No report is sent after a failed save, and none waits for its session's
  // batch on the wire before its save; under a ctx already ended it stays journalled.
  // Returns the event and report failures joined.
  base::Error Report(const base::Context& ctx, const workercore::Report& report) override;
  // workercore::reportQueueBackend: Report without its waits. A report that ends a
  // turn ahead of its session's queued events wakes the session's sender for all of
  // them and stays journalled for the poll's replay; a session whose report lock
  // another thread holds is left to that thread or to the replay.
  base::Error QueueReport(const base::Context& ctx, const workercore::Report& report) override;
  // workercore::reportWithEventBackend: Report and AppendSessionEvent (the event
  // under the report's session) with one journal save before either request. A
  // report or an event that is refused is left out and its failure joined to the
  // rest. Holds the session's event lock, then its report lock, also across the
  // network.
  base::Error ReportWithEvent(const base::Context& ctx, const workercore::Report& report,
                              const workercore::SessionEvent& event) override;
  // Numbers the event now and keeps it, sealed, under the command, and returns once a
  // save carries it (or with that save's failure); sends nothing. Holds the session's
  // event lock while numbering, not while its save is written, so sessions staging at
  // once share one save.
  base::Error StageTerminalEvent(const base::Context& ctx, const std::string& sessionID,
                                 const std::string& commandID,
                                 const workercore::SessionEvent& event) override;

  // workercore::OwnershipClaimBackend. An ended context returns its failure with
  // nothing replayed or sent. Otherwise replays the journal's outstanding work
  // (recoverOutstanding; its failures are left for the next poll), then GET
  // /worker/poll with what the worker still owes, decodes the reply (an object
  // exactly when its first byte is "{", else a bare list) and adopts its event
  // cursors and view interest. Returns the commands in reply order, or the request's,
  // the decoding's ("decode worker poll envelope: %w", "decode worker poll response:
  // %w") or an adoption's failure with no commands. Blocks on the network; runs on
  // the runtime's polling thread.
  base::Result<std::vector<workercore::Command>> PollWithOwnershipClaims(
      const base::Context& ctx, const std::string& workerID,
      const std::vector<std::string>& liveSessionIDs,
      const std::vector<std::string>& claimedSessionIDs) override;

  // Account authentication. The first two fence an expired polling credential
  // before answering. Never block beyond a brief lock.
  bool AccountAuthLocked() override;
  workercore::AccountAuthStatus AccountAuthState() override;
  std::uint64_t AccountAuthLockGeneration() override;
  std::shared_ptr<base::Chan<workercore::AccountAuthLockSignal>> AccountAuthLockEvents() override;

  // Re-discovers the worker's profiles with a registration, reports the requested
  // ones (all when none are named) and publishes the reports with a second one.
  // Requires a completed Register for the same worker id. Stores nothing.
  base::Error RefreshAgentProfiles(const base::Context& ctx, const std::string& workerID,
                                   const std::vector<std::string>& profileIDs) override;

  base::Error DownloadAttachment(const base::Context& ctx, const std::string& fileID,
                                 const std::filesystem::path& destination) override;

  workercore::LocalGateStatus LocalGateFacts() override;
  base::Error ReconcileUpdateCutover(const base::Context& ctx) override;
  workercore::UpdateCutoverStatus UpdateCutoverFacts() override;
  base::Result<std::string> UpdateCutoverJournalSHA256() override;

  // 5 s while a view interest window is open that does not name the session; 0
  // otherwise. Takes only the general lock, so it answers while a batch is in flight.
  std::chrono::nanoseconds IntermediateEventDeliveryDelay(const std::string& sessionID) override;

  // The poll's hooks into the event log. adoptEventCursors takes the cursors that
  // commands carry ("session-event-cursor/v1"), dropping queued events the backend
  // already has or whose epoch is past; adoptLogInterest replaces the viewed set
  // (none or an invalid interest: no window) and releases held events that are no
  // longer to be held; both journal what changed. recoverSessionEvents sends the due
  // events of every session no other thread is sending, starting no batch after
  // kEventReplayBudget; a live session's are its sender's, which it wakes instead.
  // adoptEventCursors takes the hold of each session a cursor names, one at a time, and
  // recoverSessionEvents when it sends; adoptLogInterest, which changes no batch, never.
  base::Error adoptEventCursors(const std::vector<workercore::Command>& commands);
  base::Error adoptLogInterest(const std::optional<sessionLogInterest>& interest);
  base::Error recoverSessionEvents(const base::Context& ctx,
                                   const std::vector<std::string>& liveSessionIDs = {});
  // The send loop under the event lock: "" sends due events, "*" every queued event,
  // a session id every queued event of that session. Returns the first failure that
  // stopped it, or the first stale epoch or definitive refusal it passed over.
  base::Error flushSessionEvents(const base::Context& ctx, std::string_view filter);
  // The replay before every poll and in an update cut-over: due events (those of the
  // live sessions left to their senders), staged commits, boundary terminal receipts,
  // reports, then every journaled execution by its state, then a save of what rides
  // (Journal::SaveRiding). Never stops at a failure; returns them all joined.
  base::Error recoverOutstanding(const base::Context& ctx,
                                 const std::vector<std::string>& liveSessionIDs = {});
  // The poll's replay of queued reports: each session's under its report lock, in
  // the order of their first queued report. Passes over a session whose report lock
  // another thread holds. Returns the sessions' failures joined.
  base::Error recoverReports(const base::Context& ctx);
  // The validated read of one boundary: its id must be boundaryID, its session
  // empty or sessionID, its version above 0 ("turn boundary %s returned an invalid
  // snapshot"). Request failures are returned unchanged.
  base::Result<boundaryState> getBoundary(const base::Context& ctx, const std::string& sessionID,
                                          const std::string& boundaryID);
  // Sends one staged terminal receipt after a fresh read of its boundary; forgets it
  // once accepted, found unnecessary ("inputs_accepted") or refused definitively,
  // keeps it for the next replay otherwise.
  base::Error flushBoundaryTerminal(const base::Context& ctx, const std::string& identity,
                                    const journalBoundaryTerminal& terminal);
  // Forgets a staged terminal receipt and its boundary's recorded snapshot; a failed
  // journal write is dropped (the next write carries the removal).
  void discardBoundaryTerminal(const std::string& identity, const std::string& boundaryID);

  // How many journal saves wrote the file since the client was made (0 without one).
  std::uint64_t JournalSavesWritten() const;

  // The polling public key in standard padded base64.
  std::string PollPublicKey() const { return identity_.PublicKeyBase64(); }
  // The worker id and runtime id of the last successful Register (empty before).
  std::string RegisteredWorkerID() const;
  std::string RegisteredRuntimeID() const;

  // One backend call with the current polling credential, through the request
  // core (the account lock and credential rejection apply). Blocks.
  base::Error request(const base::Context& ctx, const BackendCall& call) const;

  // Records a rejection of the polling credential (rejectWorkerCredential).
  void rejectWorkerCredential(const std::string& credential, const base::Error& rejection);
  // Rejects a current credential whose own expiry has passed.
  void fenceExpiredWorkerCredential();
  // Locks account authentication unless usedToken names a token already replaced;
  // true when the client is locked after the call.
  bool lockAccountAuthLocally(const std::optional<std::string>& usedToken = std::nullopt);
  // Clears a stored credential issued to another worker and rewrites the
  // credential file ("discard mismatched runtime polling credential: %w").
  base::Error discardMismatchedCredential(const std::string& workerID);

  // The stopped-source reconciliation (client_stopped_source.cpp); the client was
  // made in stopped mode by NewStoppedSourceReconciler and never registers.
  // Proves the journal (validateStoppedSourceJournal), writes the reporting
  // credential to the credential file ("persist exact stopped Worker reporting
  // credential: %w"), runs the update cut-over flush with it, fills the facts and,
  // when nothing is left unflushed and the ledger and digest are sound, writes the
  // cut-over receipt. The facts stay empty when the proof or the credential write
  // fails, except when the proof ran out of the time that the caller's bound leaves
  // once the closing steps have their share: nothing is sent then, and the facts are
  // those of the journal as it stands, with "stopped Worker journal of %d bytes left no
  // time within the bound for its ownership proof (closing it keeps %s): %w" first.
  // Otherwise the failures are joined in that order: the flush's, "stopped Worker
  // journal ledger is unreadable", "stopped Worker journal retains %d publication
  // facts", the digest's, the receipt's. Blocks on the network and files.
  StoppedSourceReconciliation ReconcileStoppedSource(const base::Context& ctx,
                                                     const StoppedSource& source);
  // Takes the source's worker and runtime ids (trimmed) as the client's own; fails
  // with "stopped Worker journal is not configured" when the client keeps no journal
  // file.
  base::Error adoptStoppedSourceIdentity(const StoppedSource& source);
  // Makes credential the polling credential, in memory only.
  void adoptStoppedSourceCredential(const std::string& credential);
  // Asks the backend for the handoff's reporting credential and opens it with the
  // polling key. Failures: "request exact stopped Worker reporting credential: %w",
  // "stopped Worker credential response did not match the exact source", "decode
  // stopped Worker credential envelope: %w", "decrypt stopped Worker credential
  // envelope". Blocks on one request.
  base::Result<std::string> requestStoppedSourceCredential(const base::Context& ctx,
                                                           const StoppedSource& source);
  // Proves that every record of the journal belongs to exactly this source, reading
  // owners back from the backend; fills and saves the owner fields of execution
  // records that lacked them (client_stopped_journal.cpp). Sends nothing but reads.
  base::Error validateStoppedSourceJournal(const base::Context& ctx, const StoppedSource& source);
  // The backend's owner of the execution, checked against the record and the source
  // ("read exact stopped Worker execution owner %s: %w", "stopped Worker journal
  // execution has no exact backend source owner").
  base::Result<executionObservationWire> readStoppedSourceExecutionOwner(
      const base::Context& ctx, const StoppedSource& source,
      const workercore::Execution& execution);
  // The backend's owner of the session ("read exact stopped Worker Session owner %s:
  // %w", the reply's failure kept in the chain).
  base::Result<stoppedSessionOwner> readStoppedSourceSessionOwner(const base::Context& ctx,
                                                                  const StoppedSource& source,
                                                                  const std::string& sessionID);
  // Reads back the owner of every execution record of the session; the first failure,
  // or "stopped Worker Session owner conflict has no exact journal execution readback"
  // when the session has none.
  base::Error verifyHistoricalExecutionOwners(
      const base::Context& ctx, const StoppedSource& source, const std::string& sessionID,
      const std::map<std::string, journalExecution>& executions);
  // Writes the cut-over receipt when the facts allow it (nothing otherwise): an
  // existing receipt must match this transition ("read prior stopped Worker receipt:
  // %w", "stopped Worker receipt belongs to another transition"); then "publish
  // stopped Worker cutover receipt: %w".
  base::Error writeStoppedSourceReceipt(const StoppedSource& source,
                                        const StoppedSourceCutoverFacts& facts);

 private:
  // RequestState, for the request core.
  Authentication ReadAuthentication() const override;
  std::string PollingCredential() const override;
  std::string WorkerID() const override;
  void LockAccountAuthentication(const std::string& token) override;
  void RecordCredentialRejection(const std::string& credential,
                                 const base::Error& rejection) override;

  base::Time now() const;
  registrationGateFacts gateFacts();
  base::Result<registrationBody> registrationBodyFor(const workercore::Registration& registration);
  base::Error registrationRequest(const base::Context& ctx, const registrationBody& body,
                                  registrationResponse& reply, const std::string& credential);
  base::Result<registrationResponse> sendRegistration(const base::Context& ctx,
                                                      const registrationBody& body);
  base::Result<std::string> proveCredential(const std::string& envelope);
  base::Error publishProfilesAtRegistration(const base::Context& ctx,
                                            const workercore::Registration& registration,
                                            registrationBody& body,
                                            const registrationResponse& reply,
                                            const std::string& workerID);
  base::Result<std::optional<agentProfileReportList>> probeAgentProfileReports(
      const base::Context& ctx, const workercore::Registration& snapshot,
      const std::vector<workercore::AgentProfile>& profiles,
      const std::vector<std::string>& requestedIDs);
  // Background threads (client_reauth.cpp, client_renewal.cpp); each is started at
  // most once, never after Close, and ends when the background context does. A start
  // that fails for want of a thread is logged and tried again at the next registration.
  bool ensureAccountReauth(const std::string& workerID, const std::string& name,
                           const std::string& host);
  void maintainAccountReauth(const std::string& workerID, const std::string& name,
                             const std::string& host);
  base::Result<accountReauthRequest> startAccountReauthRequest(const base::Context& ctx,
                                                               const std::string& workerID,
                                                               const std::string& name,
                                                               const std::string& host,
                                                               base::Time expiry);
  // One token poll: the replacement token opened, or the request's or the opening's
  // failure.
  base::Result<std::string> pollReplacementToken(const base::Context& ctx,
                                                 const std::string& workerID,
                                                 const accountReauthRequest& request);
  // Written: the token passed its checks and the entry point's writer kept it (or
  // there is no writer). Refused (logged): it failed checkReplacementToken or the
  // writer refused it for good; it must be dropped. Retry: the writer failed
  // otherwise; the same token is written again later.
  enum class tokenWrite { Written, Refused, Retry };
  tokenWrite writeReplacementToken(const std::string& token);
  void ensureCredentialRenewal();
  void maintainWorkerCredential();
  // One renewal attempt; returns when the thread should look again.
  base::Time renewWorkerCredential(const base::Context& ctx, workercore::Registration registration,
                                   const std::string& credential);
  base::Error writeCredential(const std::string& credential);

  // Session executions (client_receive.cpp, client_executions.cpp).
  struct pollClaimAdoption {
    workercore::ExecutionHandle Execution{};
    bool Handled = false;  // False: the command carries no claim to adopt.
    base::Error Err{};
  };
  base::Error recordReceipt(const base::Context& ctx, const std::string& workerID,
                            const workercore::Command& command);
  pollClaimAdoption adoptPollClaim(const std::string& workerID, const workercore::Command& command);
  std::optional<std::vector<workercore::ExecutionHandle>> liveExecutions(
      const std::vector<workercore::Command>& commands) const;
  base::Result<std::vector<workercore::ExecutionHandle>> claimExactly(
      const base::Context& ctx, const std::string& workerID, const workercore::Command& command);
  base::Result<std::vector<workercore::ExecutionHandle>> claimCohort(
      const base::Context& ctx, const std::string& workerID,
      const std::vector<workercore::Command>& commands);
  base::Error reserveClaims(const std::vector<workercore::Execution>& executions);
  base::Error claimExecution(const base::Context& ctx, const std::string& commandID,
                             workercore::Execution& execution);
  base::Error transition(const base::Context& ctx, workercore::Execution& execution,
                         std::string_view action);
  // The terminal outcome's transition: refused while the session's queued events hold
  // the end of its turn back or the journal's last save failed.
  base::Error sendOutcome(const base::Context& ctx, workercore::Execution& execution,
                          const std::string& outcome);
  base::Error reconcileUnknown(const base::Context& ctx, const std::string& commandID,
                               workercore::Execution& execution);
  void reconcileCohortUnknown(const base::Context& ctx,
                              std::vector<workercore::Execution>& executions);
  void setJournalExecution(const workercore::Execution& execution, std::string state,
                           std::string outcome = {});
  void removeJournalExecutions(const std::vector<std::string>& commandIDs);
  void clearInflight(const std::vector<std::string>& commandIDs);

  // Session events (client_events.cpp).
  // StageTerminalEvent without waiting for the save: returns the number of the save
  // that carries the staged event.
  base::Result<std::uint64_t> stageTerminalEventUnsaved(const std::string& sessionID,
                                                        const std::string& commandID,
                                                        const workercore::SessionEvent& event);
  base::Result<std::vector<journalSessionEvent>> numberEventsLocked(
      const std::string& sessionID, const std::vector<workercore::SessionEvent>& pieces,
      bool staged);
  // Numbers the pieces and queues them to be sent; the caller holds the journal's lock.
  base::Error queueEventsLocked(const std::string& sessionID,
                                const std::vector<workercore::SessionEvent>& pieces);
  // Prepares, numbers and queues the events (moved from), sealing the session's head
  // batch when one of them is undelayed; returns how many were queued, the save that
  // carries them (0 as well for a journal kept in memory only) and whether one was
  // undelayed.
  struct queuedEvents {
    std::size_t Events = 0;
    std::uint64_t Save = 0;
    bool Undelayed = false;
  };
  base::Result<queuedEvents> queueSessionEventsUnsaved(
      const std::string& sessionID, std::vector<workercore::SessionEvent>& events);
  // Asks the session's sender for a round (every queued event when `everything`);
  // without a sender thread to be had, sends here under the session's event lock.
  base::Error sendInBackground(const base::Context& ctx, const std::string& sessionID,
                               bool everything);
  // One round of a session's sender, under that session's event lock.
  base::Error senderRound(const std::string& sessionID, bool everything);
  // How many times SessionEventOptions' bound a stopped session's queue may hold before
  // the take of its held events waits: what the driver had read by the stop (its own
  // bounds' worth) is journalled without a round trip, and only an agent that goes on
  // writing until it confirms the stop is paced.
  static constexpr std::size_t kStopTakeBoundMultiple = 2;
  // Saves the queued events, asks the session's sender for a round of its due events
  // and waits, under ctx, while the queue holds more than `boundMultiple` times what
  // SessionEventOptions allows.
  base::Error saveAndAwaitUnsentRoom(const base::Context& ctx, const std::string& sessionID,
                                     const queuedEvents& queued, std::size_t boundMultiple);
  // Waits, under ctx, while the session's queue holds more than `boundMultiple` times
  // what SessionEventOptions allows, asking its sender again after each batch that left
  // any session's queue.
  base::Error awaitUnsentRoom(const base::Context& ctx, const std::string& sessionID,
                              std::size_t boundMultiple);
  // Whether the session's queue holds more than `boundMultiple` times what
  // SessionEventOptions allows. General lock held.
  bool unsentPastBoundLocked(const std::string& sessionID, std::size_t boundMultiple) const;
  // Notes that the session's queued events from Sequence `from` on changed (added,
  // sealed, renumbered, made due; 0 for all of them): a send of any of them first waits
  // for the save that carries the change. General lock held.
  void eventsChangedLocked(const std::string& sessionID, std::uint64_t from);
  // The number of the save that carries the last change to the session's queued events
  // up to Sequence `through`; 0 when none changed since it was saved. General lock held.
  std::uint64_t eventsSavedByLocked(const std::string& sessionID, std::uint64_t through) const;
  // Sends what the filter picks (nextSessionEventBatch), batch by batch. The caller
  // holds the event locks of the sessions it may pick: the session's `hold`, yielded
  // between two batches so that nobody waits for a whole backlog (the poll's cursor
  // adoption least of all), or (null) an all hold. A flush given lastStart (the poll's
  // replay, which must never wait for another thread's sends) starts no batch after it
  // and, rather than yield, leaves the rest to whoever wants the session: a hold that
  // waits for its own, or the session's sender.
  base::Error flushDueSessionEventsLocked(
      const base::Context& ctx, std::string_view filter, eventSendLocks::sessionHold* hold,
      bool dueOnly = false,
      std::optional<std::chrono::steady_clock::time_point> lastStart = std::nullopt);
  base::Error sendSessionEvent(const base::Context& ctx,
                               const std::vector<journalSessionEvent>& batch);
  // Renumbers the session's log after the backend's latestSeq (renumberSessionLog) and
  // moves its cursor past the last number. Fails, changing nothing, when the numbers
  // after latestSeq would pass the largest 64-bit integer.
  base::Error renumberAfterConflictLocked(const std::string& sessionID, std::int64_t logEpoch,
                                          std::int64_t latestSeq);
  // Per session, the last event that may leave before its oldest staged commit: the
  // counter that commit was staged at. General lock held.
  sessionEventHolds commitHoldsLocked() const;
  // Whether the session's queued events hold back the end of one of its turns (the
  // report that ends it and its executions' outcomes): some are queued and the
  // backend can take them. Events that a backend without an event log refuses hold
  // nothing back; they stay queued. General lock held.
  bool turnEndWaitsForEventsLocked(const std::string& sessionID) const;
  // Whether events numbered before the staged commit are still queued, and the backend
  // can take them. General lock held.
  bool commitWaitsForEventsLocked(const journalTerminalCommit& commit) const;

  // Recovery (client_recovery.cpp). Each examination works from the entry it was
  // given and forgets it only when it is still exactly that entry and idle.
  base::Result<executionObservationWire> observeExecution(const base::Context& ctx,
                                                          const workercore::Execution& execution);
  // True when the examination settled the pending claim (it held no authority).
  bool observeUnclaimedPreclaim(const base::Context& ctx, const std::string& commandID,
                                const journalExecution& entry);
  base::Error observeResolvedRecovery(const base::Context& ctx, const std::string& commandID,
                                      const journalExecution& entry);
  // After a 409 refusal of an entry's transition: observes the execution and, when
  // the backend shows it settled (terminal, outcome known, no recovery outstanding),
  // forgets the entry if it is unchanged, not in flight and without pending terminal
  // evidence; returns the journal write's failure. Otherwise returns refusal.
  base::Error retireSettledExecution(const base::Context& ctx, const std::string& commandID,
                                     const journalExecution& entry, base::Error refusal);
  base::Error retireDeletedSessionRecovery(const base::Context& ctx, const std::string& commandID,
                                           const journalExecution& entry);
  // A staged commit, staged events or a boundary terminal receipt of the command.
  // General lock held.
  bool hasPendingTerminalEvidenceLocked(const std::string& commandID) const;

  // Terminal commits and reports (client_terminal.cpp, client_reports.cpp).
  // CommitTerminal under the session's commit lock. stagedSave is the save that
  // carries an event the caller staged for the commit and has not waited for (0:
  // none); it is waited for also when the commit was staged earlier.
  base::Error commitTerminalLocked(const base::Context& ctx, workercore::ExecutionHandle& execution,
                                   const std::string& outcome, const workercore::Report& report,
                                   std::uint64_t stagedSave = 0);
  // Sends the session's staged commits in the order they were staged, up to and
  // including `commit`; stops at the first failure. Commit lock held.
  base::Error sendSessionCommitsThrough(const base::Context& ctx,
                                        workercore::ExecutionHandle& execution,
                                        const journalTerminalCommit& commit);
  // The commit's requests after staging: the pre-commit flush, the commit (or the
  // fallback) and, once acknowledged, forgetting the command and sending what it held
  // back. What leaves is the commit staged under `staged`'s command once the flush is
  // done, which a numbering conflict in it may have renumbered. Commit lock held, event
  // lock not.
  base::Error sendTerminalCommit(const base::Context& ctx, workercore::ExecutionHandle& execution,
                                 const journalTerminalCommit& staged);
  base::Error fallbackTerminalCommit(const base::Context& ctx,
                                     workercore::ExecutionHandle& execution,
                                     const journalTerminalCommit& commit);
  // The report as queued: identity checked ("Worker report identity is incomplete",
  // "Worker startup report identity is incomplete"); a startup report numbered on its
  // session's worker state sequence and stamped with the time now.
  base::Result<workercore::Report> reportToQueue(const workercore::Report& report);
  // The report send loop of one session, under its report lock: its queued reports in
  // queue order, until none is left, one waits for the session's events, or a send
  // fails other than by a definitive refusal (then returned at once).
  base::Error flushReportsLocked(const base::Context& ctx, const std::string& sessionID);
  base::Error sendReport(const base::Context& ctx, const workercore::Report& report);
  // After an accepted report or commit whose status is "stopped" or "error": the
  // session's worker state sequence starts again, and its event cursor goes once no
  // event of the session is held anywhere. General lock held.
  void forgetSessionIfEndedLocked(const workercore::Report& report);

  // The steps of validateStoppedSourceJournal (client_stopped_journal.cpp): owners
  // read back for execution records that lack one (into `working`); every recorded
  // session confirmed with the backend, giving the boundaries' canonical owners; the
  // read-back owners written into the journal and saved; every turn boundary
  // confirmed with the backend.
  base::Error readBackStoppedExecutionOwners(const base::Context& ctx, const StoppedSource& source,
                                             std::map<std::string, journalExecution>& working,
                                             stoppedJournalOwners& owners);
  base::Result<std::map<std::string, std::string>> confirmStoppedSessionOwners(
      const base::Context& ctx, const StoppedSource& source, const JournalState& working,
      const stoppedJournalOwners& owners);
  base::Error writeBackStoppedExecutionOwners(
      const std::map<std::string, journalExecution>& working,
      const std::map<std::string, journalExecution>& copied);
  base::Error confirmStoppedTurnBoundaries(
      const base::Context& ctx, const std::map<std::string, boundaryState>& boundaries,
      const std::map<std::string, std::string>& exactOwners,
      const std::map<std::string, std::string>& canonicalOwners);

  // Turn boundaries (client_boundaries.cpp).
  base::Result<boundaryState> putBoundary(const base::Context& ctx, const std::string& sessionID,
                                          const std::string& boundaryID, std::string_view step,
                                          const BodyWriter& body);
  base::Error recordBoundary(const boundaryState& snapshot);
  // Removes the staged terminal and the boundary's recorded snapshot, then writes
  // the journal, returning the write's result.
  base::Error forgetBoundaryTerminal(const std::string& identity, const std::string& boundaryID);

  const ClientConfig config_;
  base::Clock& clock_;
  const pollingIdentity identity_;
  std::unique_ptr<Journal> journal_;  // Its Mu() is the general lock.
  accountAuthState auth_;
  std::unique_ptr<RequestCore> core_;  // Reads this client's state through RequestState.

  std::mutex registrationMu_;  // Held across a whole registration exchange.
  // Guarded by the general lock.
  std::string runtimeID_;
  std::string workerID_;
  std::optional<workercore::Registration> registrationSnapshot_;
  // Executions claimed or adopted in this process and not yet finished or handed to
  // reconcile, as they were when claimed; by command id.
  std::map<std::string, workercore::Execution> executions_;
  // Commands whose claim or terminal outcome request is on the wire.
  std::set<std::string> inflight_;
  // The last valid view interest: the sessions it names and when it ends (none: no
  // window, nothing is held). Memory only.
  std::set<std::string> viewedSessions_;
  std::optional<base::Time> logInterestUntil_;
  // The last event post failed with "session event log is not configured" and none
  // has been accepted since. Memory only: the first replay after a start learns it
  // again.
  bool eventLogMissing_ = false;
  // What eventsSavedByLocked() answers. Memory only: what was loaded is on disk.
  eventChangeSaves eventSaves_;

  // The event lock: held across every staging, adoption and send loop, network
  // included; appends and promotions number and move events under the general lock
  // only, so they never wait for a batch in flight. Senders, stagings, a commit's event
  // sends and the event flush of a turn-ending report hold their own session only, so
  // sessions send at once, each in its own order; the rest hold every session. Never
  // held across a terminal commit's own request. Taken before the general lock.
  eventSendLocks eventLocks_;
  // The report lock: one session's reports queued and sent by one thread at a time, in
  // queue order, across their requests; session holds only, so sessions report at
  // once. Never held across an event send. Taken after the event lock and before the
  // general lock. The poll's replay skips a session whose report lock is taken.
  eventSendLocks reportLocks_;
  // The commit lock: one session's terminal commits sent by one thread at a time, in
  // staging order, across their requests; session holds only. Taken before the event
  // lock. The poll's replay skips a session whose commit lock is taken.
  eventSendLocks commitLocks_;

  // Guarded by the general lock: Close has begun (no thread starts after it), and
  // which background threads were started.
  bool closing_ = false;
  bool reauthStarted_ = false;
  bool renewalStarted_ = false;
  // The session event senders (their rounds send under the background context);
  // Close joins them.
  sessionEventSenders senders_;
  // The re-authentication and renewal threads; Close joins them. Last: they go
  // before anything they use.
  base::OwnedThreads background_;
};

}  // namespace workerhttp
