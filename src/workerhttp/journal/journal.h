// The backend client's write-ahead journal: the journaled state behind its general
// lock, the owner lock on the file, saves (a line of changes appended to the journal's
// tail, or the whole file), and the counts that the status reply and an update
// cut-over read.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/concurrency/context.h"
#include "base/result.h"
#include "base/text/time.h"
#include "workercore/backend_capabilities.h"
#include "workerhttp/journal/journal_facts.h"
#include "workerhttp/journal/journal_lock.h"
#include "workerhttp/journal/journal_state.h"
#include "workerhttp/journal/journal_tail.h"

namespace workerhttp {

// The pieces of an update cut-over that belong to the client's event log and
// recovery; a step left empty has nothing to do.
struct CutoverSteps {
  // Forces out every session's pending events; the client runs it under its event lock.
  std::function<base::Error(const base::Context&)> FlushSessionEvents{};
  // Replays the journal's outstanding work against the backend.
  std::function<base::Error(const base::Context&)> ReplayOutstanding{};
};

// Two locks, always taken in this order when both are held: JournalMu() (file
// input and output: saves, the digest, the counts) and Mu() (the general lock, which
// guards State() and the ledger error and is held only to copy or count, never across
// file input and output). A client embedding the journal guards its own members with
// Mu() too, and takes its event and report locks before either. All methods are safe
// from any thread unless noted.
class Journal {
 public:
  // A journal without a file: state lives in memory only, saves do nothing.
  Journal() = default;
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  ~Journal();

  // Takes the owner lock on path + ".lock", removes the temporary files that killed
  // saves of path and of its tail left (removeTemporaryLeftovers), then loads path (a
  // missing file loads empty) with the changes its tail holds. An empty path gives a
  // journal without a file. On a failure after the lock the lock is released and the
  // failure returned unchanged (the removal's, DecodeJournal's, readJournalFile's and
  // readJournalTail's texts, or acquireJournalLock's). Blocks on file I/O.
  static base::Result<std::unique_ptr<Journal>> Open(std::string path);
  // The state the files at path hold, as Open would load it, without the owner lock:
  // for a reader that must see what a crash would leave. Empty when there is no file.
  static base::Result<JournalState> ReadSaved(const std::string& path);

  // Saves a change left riding (RideOnNextSaveLocked) when no save has carried it yet,
  // then releases the owner lock, returning the result of closing the lock file (that
  // save's failure is dropped: the change only sends an acknowledged fact again, or
  // leaves a promotion for the next load to redo). Later saves fail with "Worker
  // journal is closed". Safe to call twice.
  base::Error Close();

  const std::string& Path() const { return path_; }
  std::mutex& Mu() const { return mu_; }
  std::mutex& JournalMu() const { return journalMu_; }
  // The journaled state; read or change it only with Mu() held.
  JournalState& State() { return state_; }

  // Saves are numbered from 1 in the order they start, and each save takes every
  // change made to State() before it started (group commit): callers that need their
  // change durable wait for the save that carries it, and changes made while a save
  // is writing ride on the next one. Two saves never interleave (JournalMu()).
  //
  // The number of the save that will carry a change made to State() now; the caller
  // holds Mu(). 0 when nothing is ever written (no file).
  std::uint64_t NextSaveLocked() const;
  // The number of the last save that succeeded, 0 before any; the caller holds Mu().
  std::uint64_t SavedThroughLocked() const { return savedThrough_; }
  // Blocks until the save numbered `save` has finished and returns its failure, as
  // to every caller whose change it carried; null when it or a later save succeeded.
  // When no save of that number has started, the caller starts it (under JournalMu())
  // and it takes whatever else is waiting; while that save is under way, the callers
  // it carries wait for its end without JournalMu(), so the save after it never holds
  // them up. A caller that undoes its change on a failure undoes only its own: the
  // memory then matches the file again.
  base::Error SaveCovering(std::uint64_t save);
  // Saves what the caller has changed so far: SaveCovering(NextSaveLocked()).
  base::Error Save();
  // The write-ahead check before sending what changed when NextSaveLocked() gave
  // `save`: null at once when that save or a later one succeeded; otherwise saves
  // (again after a failure) and returns that save's failure. The caller sends nothing
  // on a failure.
  base::Error SaveThrough(std::uint64_t save);
  // Makes State() durable; the caller holds JournalMu(). What changed since the last
  // save is appended to the tail as one line (nothing is written when nothing changed);
  // the whole file is written instead when there is no tail yet (the first save of a
  // run, or after a failed save) or the tail has grown past the whole file (and past
  // kTailFloorBytes), and a new tail begins after it. So a save writes what is new, and
  // each byte is written again only when the tail's growth pays for it. On failure the
  // ledger error is set, the files still load as the last successful save left them,
  // and the next save writes the whole file; on success the ledger error is cleared.
  // Nothing to do without a file.
  base::Error SaveLocked();
  // How large the tail may grow past a small journal file before the whole file is
  // written again. A load reads the file and all of its tail, so this bounds what a
  // small journal's next start parses beyond its state; rewrites still cost at most the
  // tail's own bytes again.
  static constexpr std::uint64_t kTailFloorBytes = std::uint64_t{1} << 20;
  // The write-ahead check before a request that sends journaled state: after a failed
  // save, State() holds changes the file lacks, so it saves again (under JournalMu())
  // and returns that save's failure; null when the last save succeeded. A caller
  // that is refused sends nothing: nothing leaves that the journal has not saved.
  base::Error EnsureSaved();
  // Notes, under Mu(), a change that needs no save of its own (the removal of a fact
  // the backend acknowledged, which a crash before the next save only sends again
  // under the same identity; the promotion of saved staged events, which the next load
  // redoes): the next save carries it, and Close() saves it when no save has.
  void RideOnNextSaveLocked() { riding_ = true; }
  // Saves when a change rides and no save has carried it yet; null otherwise. The
  // poll's replay calls it, so an idle worker's file sheds what the backend
  // acknowledged by the next poll. It never waits for JournalMu(): while another save
  // holds it, the change rides on that save or the one after it, or on the next poll's.
  base::Error SaveRiding();
  // Stores err's text as the ledger error (under Mu()) and returns err unchanged.
  base::Error recordJournalError(base::Error err);
  // The text of the last failed save; empty when the last save succeeded.
  std::string LedgerError() const;
  // How many saves wrote the file since Open: what the write-ahead rule costs, for
  // the benchmarks that hold it against the bare flush rate.
  std::uint64_t SavesWritten() const;

  // The longest one whole pass over the file has taken since Open: the load, or a
  // save (encoding and writing). What a caller with a deadline keeps in hand for the
  // save and the digest that end its work. Safe from any thread; never blocks.
  std::chrono::nanoseconds PassCost() const;

  // Counts what still awaits the backend: executions in "recovery_required" or not
  // active in this process, pending reports, due session events (open ones whose
  // SendAfter is at or before now; sealed ones always), boundary terminals, commands
  // with staged terminal events and staged terminal commits. LegacyReceipts is
  // always 0. The ledger error is the last finished save's. Takes only Mu(), so the
  // poll and the status never wait for a save under way; active is called with Mu()
  // held, so it may read members guarded by Mu() but must not take it.
  workercore::LocalGateStatus LocalGateFacts(base::Time now, const ActiveExecution& active) const;
  // Executions in "recovery_required" are acknowledged unknown; every other
  // execution, boundary terminal, pending session event, report, staged terminal
  // event and terminal commit is unflushed. Takes JournalMu() then Mu().
  workercore::UpdateCutoverStatus UpdateCutoverFacts() const;
  // Flushes events and replays outstanding work (steps), then fails with
  // ErrJournalLedgerUnreadable alone while the ledger error is set, or with the
  // joined flush failure, replay failure and "Worker journal still has %d unflushed
  // publication facts" while anything is unflushed; otherwise the joined step
  // failures, or null. Blocks for as long as the steps do.
  base::Error ReconcileUpdateCutover(const base::Context& ctx, const CutoverSteps& steps) const;
  // The SHA-256 of the file's exact bytes in lower-case hexadecimal, under
  // JournalMu(), after saving a change left riding and then, when the tail holds
  // changes, writing the whole file: the digest vouches for one file that holds
  // everything. Failures: ErrJournalPathNotConfigured, those saves',
  // "read exact Worker journal for update: %w" (a missing file included).
  base::Result<std::string> UpdateCutoverJournalSHA256();

 private:
  explicit Journal(std::string path) : path_(std::move(path)) {}
  base::Error load();
  // SaveRiding without the lock, and nothing once closed; the caller holds journalMu_.
  base::Error saveRidingLocked();
  enum class Whole { IfDue, Always };
  // SaveLocked, writing the whole file when `whole` says so or it is due.
  base::Error saveLocked(Whole whole);
  // A save's file work, outside mu_, the caller holding journalMu_: the whole file from
  // encoded_, then a new tail; or `change` appended to the tail.
  base::Error writeWholeLocked();
  base::Error appendLocked(const std::optional<std::string>& change);
  // Whether the tail on disk holds changes the file lacks. The caller holds journalMu_.
  bool tailHoldsChangesLocked() const;

  const std::string path_;
  journalFileLock lock_;  // Held from Open until Close.
  bool closed_ = false;   // Guarded by journalMu_.
  // Guarded by journalMu_: the pieces of a whole save's bytes; between saves only the
  // first piece's storage is kept, for the next save.
  std::vector<std::string> encoded_;
  // Guarded by journalMu_: the tail that takes this run's saves, from the first whole
  // write on; empty after a failed save, until the next whole write.
  std::optional<journalTail> tail_;
  std::uint64_t fileBytes_ = 0;  // Guarded by journalMu_: the last whole write's size.
  // Guarded by journalMu_: the tail this run loaded held changes, and no whole write has
  // taken them in yet.
  bool loadedTailChanges_ = false;
  // Stretches the pass cost to `took` when it is longer.
  void notePass(std::chrono::nanoseconds took);
  std::atomic<std::int64_t> passCostNanos_{0};
  mutable std::mutex journalMu_;
  mutable std::mutex mu_;
  JournalState state_;  // Guarded by mu_.
  // Guarded by journalMu_, changed with mu_ held too: what the files hold while tail_ is
  // open of every member but the queues (which note their own changes), from which the
  // next line's changes are told.
  JournalState saved_;
  std::string journalError_;        // Guarded by mu_.
  std::uint64_t savesWritten_ = 0;  // Guarded by mu_.
  std::uint64_t started_ = 0;       // Guarded by mu_: the number of the last save started.
  // Guarded by mu_, written with journalMu_ held too: the number of the last save done,
  // and that save's failure, if it failed. A save is under way while finished_ is below
  // started_; saveDone_ is notified when it ends.
  std::uint64_t finished_ = 0;
  base::Error lastFailure_;
  bool startingSave_ = false;  // Guarded by mu_: a SaveCovering caller waits to start a save.
  std::condition_variable saveDone_;
  std::uint64_t savedThrough_ = 0;  // Guarded by mu_: the number of the last save that succeeded.
  bool riding_ = false;             // Guarded by mu_: a change waits for the next save.
};

}  // namespace workerhttp
