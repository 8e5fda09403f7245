// Optional capabilities of a Backend. The runtime asks the backend object for each
// with dynamic_cast where the feature starts and treats nullptr as "not offered"; the
// backend client offers all of them, a test fake only those a test mixes in. The
// names are the runtime's own.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "workercore/execution.h"

namespace base {
class Context;
template <class T>
class Chan;
}  // namespace base

namespace workercore {

struct Report;
struct SessionEvent;

// One item per new account-authentication lock.
struct AccountAuthLockSignal {
  bool operator==(const AccountAuthLockSignal&) const = default;
};

// The account-authentication state: whether the account is locked out, and the
// generation of the account token in use.
struct AccountAuthStatus {
  bool Locked = false;
  std::uint64_t Generation = 0;
  bool operator==(const AccountAuthStatus&) const = default;
};

// Account authentication with lock events; asked for first.
class accountAuthEventBackend {
 public:
  virtual ~accountAuthEventBackend() = default;
  // A queue of capacity one, written without blocking, one signal per new lock; the
  // same queue on every call. The caller only receives.
  virtual std::shared_ptr<base::Chan<AccountAuthLockSignal>> AccountAuthLockEvents() = 0;
  // The generation recorded at the latest lock.
  virtual std::uint64_t AccountAuthLockGeneration() = 0;
  virtual AccountAuthStatus AccountAuthState() = 0;
};

// Account authentication without events; used when accountAuthEventBackend is not
// offered (the generation is then 0).
class accountAuthBackend {
 public:
  virtual ~accountAuthBackend() = default;
  virtual bool AccountAuthLocked() = 0;
};

// "refresh_profiles" commands.
class agentProfileRefreshBackend {
 public:
  virtual ~agentProfileRefreshBackend() = default;
  // Re-publishes the requested profiles (all of them when the list is empty).
  virtual base::Error RefreshAgentProfiles(const base::Context& ctx, const std::string& workerID,
                                           const std::vector<std::string>& profileIDs) = 0;
};

// Attachments of a start or an input.
class attachmentDownloader {
 public:
  virtual ~attachmentDownloader() = default;
  // Writes the file's content to `destination`.
  virtual base::Error DownloadAttachment(const base::Context& ctx, const std::string& fileID,
                                         const std::filesystem::path& destination) = 0;
};

// The local journal's gate facts, for the control channel's status reply.
struct LocalGateStatus {
  std::int64_t LegacyReceipts = 0;
  std::int64_t RecoveryBacklog = 0;
  bool LedgerError = false;
  bool operator==(const LocalGateStatus&) const = default;
};

class localGateBackend {
 public:
  virtual ~localGateBackend() = default;
  virtual LocalGateStatus LocalGateFacts() = 0;
};

// What still stands between the journal and an update cut-over.
struct UpdateCutoverStatus {
  std::int64_t Unflushed = 0;
  std::int64_t AcknowledgedUnknown = 0;
  bool LedgerError = false;
  bool operator==(const UpdateCutoverStatus&) const = default;
};

// The update interruption's journal steps.
class updateCutoverBackend {
 public:
  virtual ~updateCutoverBackend() = default;
  // Forces out pending session events and replays outstanding journal work; fails
  // while facts remain unflushed or the ledger is unreadable.
  virtual base::Error ReconcileUpdateCutover(const base::Context& ctx) = 0;
  virtual UpdateCutoverStatus UpdateCutoverFacts() = 0;
  // The journal file's SHA-256 as 64 lower-case hexadecimal digits.
  virtual base::Result<std::string> UpdateCutoverJournalSHA256() = 0;
};

// Holding back intermediate events of sessions nobody is viewing.
class eventDeliveryDelayBackend {
 public:
  virtual ~eventDeliveryDelayBackend() = default;
  // How long an intermediate event of the session may be held; zero = send at once.
  virtual std::chrono::nanoseconds IntermediateEventDeliveryDelay(const std::string& sessionID) = 0;
};

// Many session events of one session at once: a stopped session's backlog, which the
// worker already holds and journals whole before its sends get their bound.
class sessionEventsBackend {
 public:
  virtual ~sessionEventsBackend() = default;
  // Numbers the events in order (taking them; `events` is left empty) and queues
  // them, not yet saved, to be sent after the save that carries them. Only while the
  // session's queue then holds well past its unsent bound does it wait, as an append
  // does: it saves what is queued, hands it to the session's sender and waits under ctx
  // for room (ctx's failure is returned with the events queued and saved). With ctx
  // already ended it only queues. Once one fails to number, none of them is queued.
  virtual base::Error QueueSessionEvents(const base::Context& ctx, const std::string& sessionID,
                                         std::vector<SessionEvent>& events) = 0;
  // Journals what was queued with one save, then sends the session's due events (its
  // whole queue when `everything`) and waits under ctx for those sends. A failed send,
  // or one ctx cuts, leaves the events queued for the replay.
  virtual base::Error SendQueuedSessionEvents(const base::Context& ctx,
                                              const std::string& sessionID, bool everything) = 0;
};

// Appending several events of one session at once.
class sessionEventGroupBackend {
 public:
  virtual ~sessionEventGroupBackend() = default;
  // As Backend::AppendSessionEvent for each event, in order, carried by one save.
  virtual base::Error AppendSessionEvents(const base::Context& ctx, const std::string& sessionID,
                                          const std::vector<SessionEvent>& events) = 0;
  // True while events of the session are journalled and not yet taken by the backend.
  virtual bool SessionEventsUnsent(const std::string& sessionID) = 0;
};

// A report and the session event that goes with it, journaled together.
class reportWithEventBackend {
 public:
  virtual ~reportWithEventBackend() = default;
  // Queues the report and numbers the event under the report's session, both made
  // durable before either request, then sends the report and the event. A report or
  // an event that is refused is left out and its failure returned with the other's.
  // Blocks on the network.
  virtual base::Error ReportWithEvent(const base::Context& ctx, const Report& report,
                                      const SessionEvent& event) = 0;
};

// Reports that leave their caller free: for a thread that must not wait on a
// session's sends (the polling thread).
class reportQueueBackend {
 public:
  virtual ~reportQueueBackend() = default;
  // Queues the report, durable before it returns, and sends it unless something holds
  // it back: a report that ends a turn while its session's events are queued, or one
  // whose session another thread is reporting, leaves later (after those events, with
  // the poll's replay). Blocks on the network for that one report at most.
  virtual base::Error QueueReport(const base::Context& ctx, const Report& report) = 0;
};

// What became of a turn's final event and its terminal commit, made together.
struct TerminalEventCommit {
  // The event could not be staged: nothing was committed, and Commit is null.
  base::Error Staging;
  // The commit's failure, as CommitTerminal returns it.
  base::Error Commit;
};

// A turn's final event staged and the turn committed with one journal save.
class terminalCommitWithEventBackend {
 public:
  virtual ~terminalCommitWithEventBackend() = default;
  // StageTerminalEvent (under the report's session and command) then CommitTerminal,
  // except that the staged event and the staged commit are made durable by one save,
  // before the commit or anything else is sent. Staging that fails commits nothing.
  // Blocks on the network.
  virtual TerminalEventCommit CommitTerminalWithEvent(const base::Context& ctx,
                                                      ExecutionHandle& execution,
                                                      const std::string& outcome,
                                                      const Report& report,
                                                      const SessionEvent& event) = 0;
};

}  // namespace workercore
