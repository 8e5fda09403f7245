#include "workerhttp/journal/journal.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/sprintf.h"
#include "base/system/hash.h"
#include "workerhttp/journal/journal_changes.h"
#include "workerhttp/journal/journal_decode.h"
#include "workerhttp/journal/journal_errors.h"
#include "workerhttp/journal/journal_file.h"
#include "workerhttp/journal/temporary_files.h"

namespace workerhttp {
namespace {

const base::Error ErrJournalClosed = base::Sentinel("Worker journal is closed");

}  // namespace

Journal::~Journal() { (void)Close(); }

base::Result<std::unique_ptr<Journal>> Journal::Open(std::string path) {
  if (path.empty()) return std::make_unique<Journal>();
  std::unique_ptr<Journal> journal(new Journal(std::move(path)));
  journal->lock_ = TRY(acquireJournalLock(journal->path_ + ".lock"));
  // Under the owner lock no save of this journal is under way: any temporary file of
  // its name (or its tail's) is a killed save's, as large as the file, and would pile up.
  base::Error err = removeTemporaryLeftovers(journal->path_);
  if (!err) err = removeTemporaryLeftovers(JournalTailPath(journal->path_));
  if (!err) err = journal->load();
  if (err) {
    // The owner lock goes with the journal; the failure is the load's alone.
    (void)journal->Close();
    return base::Fail(err);
  }
  return journal;
}

base::Error Journal::Close() {
  std::lock_guard<std::mutex> journalLock(journalMu_);
  // Dropped on failure: the file then still holds acknowledged facts, which the next
  // start sends again under the same identities, or promotes staged events again.
  (void)saveRidingLocked();
  closed_ = true;
  tail_.reset();
  return lock_.Close();
}

namespace {

struct savedJournal {
  JournalState State{};
  bool TailChanges = false;  // The tail held changes the file lacks.
};

base::Result<savedJournal> readSaved(const std::string& path) {
  std::optional<std::string> bytes = TRY(readJournalFile(path));
  if (!bytes) return savedJournal{};
  std::vector<std::string> changes = TRY(readJournalTail(path, *bytes));
  base::Result<JournalState> decoded = DecodeJournal(*bytes, changes);
  // A counter past its limit is the one refusal of a file that is otherwise sound, and
  // no retry gets past it: it names the file, which stays as it is for its owner to see.
  if (!decoded && base::Is(decoded.error(), ErrJournalCounterExhausted))
    return base::Fail(base::Errorf("%s: %w", path, decoded.error()));
  return savedJournal{.State = TRY(std::move(decoded)), .TailChanges = !changes.empty()};
}

}  // namespace

base::Result<JournalState> Journal::ReadSaved(const std::string& path) {
  return TRY(readSaved(path)).State;
}

// Decoding into a fresh state and adopting it whole means a refused file leaves
// nothing half-loaded behind. The file's bytes go once decoded: a large journal's would
// double the memory the state itself takes.
base::Error Journal::load() {
  std::lock_guard<std::mutex> journalLock(journalMu_);
  const auto started = std::chrono::steady_clock::now();
  savedJournal loaded = TRY(readSaved(path_));
  notePass(std::chrono::steady_clock::now() - started);
  loadedTailChanges_ = loaded.TailChanges;
  std::lock_guard<std::mutex> lock(mu_);
  state_ = std::move(loaded.State);
  return nullptr;
}

std::uint64_t Journal::NextSaveLocked() const { return path_.empty() ? 0 : started_ + 1; }

base::Error Journal::SaveCovering(std::uint64_t save) {
  if (save == 0) return nullptr;
  {
    // Callers wait here, not for the journal lock, while a save is under way or one of
    // them is starting the next: a caller queued behind the journal lock would wait
    // out every save that others start before it gets its turn, its own long done.
    std::unique_lock<std::mutex> lock(mu_);
    saveDone_.wait(lock,
                   [&] { return finished_ >= save || (finished_ == started_ && !startingSave_); });
    if (finished_ >= save) return savedThrough_ >= save ? nullptr : lastFailure_;
    startingSave_ = true;
  }
  std::lock_guard<std::mutex> journalLock(journalMu_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Woken, the others find this save under way, or (when a save started elsewhere
    // carried the change, or the journal is closed) start their own.
    startingSave_ = false;
    saveDone_.notify_all();
    if (finished_ >= save) return savedThrough_ >= save ? nullptr : lastFailure_;
  }
  // Takes every change made before it, the waiting callers' included.
  return SaveLocked();
}

base::Error Journal::Save() {
  std::uint64_t save = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    save = NextSaveLocked();
  }
  return SaveCovering(save);
}

base::Error Journal::SaveThrough(std::uint64_t save) {
  auto saved = [&] {
    std::lock_guard<std::mutex> lock(mu_);
    return savedThrough_ >= save;
  };
  // Checked first without the journal lock: a sender whose state is already on disk
  // does not wait behind a save of other callers' changes.
  if (saved()) return nullptr;
  std::lock_guard<std::mutex> journalLock(journalMu_);
  if (saved()) return nullptr;
  return SaveLocked();
}

base::Error Journal::SaveLocked() { return saveLocked(Whole::IfDue); }

base::Error Journal::saveLocked(Whole whole) {
  if (path_.empty()) return nullptr;
  if (closed_) return ErrJournalClosed;
  // Told or encoded straight from the state under the general lock: that takes senders
  // and pollers no longer than a copy of the state would. The file work happens outside
  // the lock. The save's number is taken with the state, so a change made before it
  // under the lock is carried.
  const auto started = std::chrono::steady_clock::now();
  bool writeWhole =
      whole == Whole::Always || !tail_ || tail_->Size() > std::max(kTailFloorBytes, fileBytes_);
  std::optional<std::string> change;
  std::uint64_t save = 0;
  bool carried = false;
  base::Error err;
  {
    std::lock_guard<std::mutex> lock(mu_);
    save = ++started_;
    carried = std::exchange(riding_, false);
    // A file the load would refuse is never written: the files on disk stay.
    err = CheckJournalCounters(state_);
    if (!err && !writeWhole) {
      base::Result<std::optional<std::string>> told = EncodeJournalChange(saved_, state_);
      if (told) change = std::move(*told);
      writeWhole = !told;
    }
    if (!err && writeWhole) {
      EncodeJournalPieces(state_, encoded_);
      NoteJournalWritten(saved_, state_);
    }
  }
  if (!err) err = writeWhole ? writeWholeLocked() : appendLocked(change);
  if (writeWhole) notePass(std::chrono::steady_clock::now() - started);
  std::lock_guard<std::mutex> lock(mu_);
  finished_ = save;
  lastFailure_ = err;
  saveDone_.notify_all();
  if (err) {
    riding_ = riding_ || carried;
    journalError_ = err.message();
    return err;
  }
  journalError_.clear();
  if (writeWhole || change) ++savesWritten_;
  savedThrough_ = save;
  return nullptr;
}

base::Error Journal::writeWholeLocked() {
  // Whatever happens next, the tail no longer follows saved_: it either belongs to the
  // file being replaced or is begun anew below.
  tail_.reset();
  base::SHA256Hasher digest;
  std::uint64_t size = 0;
  for (const std::string& piece : encoded_) {
    digest.Update(piece);
    size += piece.size();
  }
  base::Error err = writeJournalFile(path_, encoded_);
  // Only the first piece's storage is kept for the next save.
  encoded_.resize(1);
  if (err) return err;
  fileBytes_ = size;
  loadedTailChanges_ = false;
  // The save is durable already: the file holds everything. Without a tail the next
  // save writes the whole file again, and tries once more to begin one; an old tail left
  // on disk names the file it followed, which this one replaced, so no load applies it.
  if (base::Result<journalTail> tail = journalTail::Begin(path_, digest.HexSum()))
    tail_ = std::move(*tail);
  return nullptr;
}

base::Error Journal::appendLocked(const std::optional<std::string>& change) {
  if (!change) return nullptr;  // The files hold the state already.
  base::Error err = tail_->Append(*change);
  // The tail may end in a torn line now: the next save writes the whole file.
  if (err) tail_.reset();
  return err;
}

bool Journal::tailHoldsChangesLocked() const {
  return tail_ ? tail_->HasChanges() : loadedTailChanges_;
}

base::Error Journal::SaveRiding() {
  // The poll never waits behind a save of other callers' changes (a flooding
  // session's, say): what rides needs no save of its own.
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!riding_) return nullptr;
  }
  std::unique_lock<std::mutex> journalLock(journalMu_, std::try_to_lock);
  if (!journalLock.owns_lock()) return nullptr;
  return saveRidingLocked();
}

base::Error Journal::saveRidingLocked() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!riding_) return nullptr;
  }
  return closed_ ? nullptr : SaveLocked();
}

base::Error Journal::EnsureSaved() {
  // Taken first: a save still writing may yet fail, and its changes must not leave.
  std::lock_guard<std::mutex> journalLock(journalMu_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (journalError_.empty()) return nullptr;
  }
  return SaveLocked();
}

base::Error Journal::recordJournalError(base::Error err) {
  std::lock_guard<std::mutex> lock(mu_);
  journalError_ = err.message();
  return err;
}

std::string Journal::LedgerError() const {
  std::lock_guard<std::mutex> lock(mu_);
  return journalError_;
}

std::chrono::nanoseconds Journal::PassCost() const {
  return std::chrono::nanoseconds(passCostNanos_.load());
}

void Journal::notePass(std::chrono::nanoseconds took) {
  std::int64_t known = passCostNanos_.load();
  while (took.count() > known && !passCostNanos_.compare_exchange_weak(known, took.count())) {
  }
}

std::uint64_t Journal::SavesWritten() const {
  std::lock_guard<std::mutex> lock(mu_);
  return savesWritten_;
}

workercore::LocalGateStatus Journal::LocalGateFacts(base::Time now,
                                                    const ActiveExecution& active) const {
  std::lock_guard<std::mutex> lock(mu_);
  return workercore::LocalGateStatus{
      .LegacyReceipts = 0,
      .RecoveryBacklog = countGateBacklog(state_, base::UnixNano(now), active),
      .LedgerError = !journalError_.empty(),
  };
}

workercore::UpdateCutoverStatus Journal::UpdateCutoverFacts() const {
  std::lock_guard<std::mutex> journalLock(journalMu_);
  std::lock_guard<std::mutex> lock(mu_);
  cutoverCounts counts = countCutoverFacts(state_);
  return workercore::UpdateCutoverStatus{
      .Unflushed = counts.Unflushed,
      .AcknowledgedUnknown = counts.AcknowledgedUnknown,
      .LedgerError = !journalError_.empty(),
  };
}

base::Error Journal::ReconcileUpdateCutover(const base::Context& ctx,
                                            const CutoverSteps& steps) const {
  base::Error flushErr = steps.FlushSessionEvents ? steps.FlushSessionEvents(ctx) : nullptr;
  base::Error replayErr = steps.ReplayOutstanding ? steps.ReplayOutstanding(ctx) : nullptr;
  workercore::UpdateCutoverStatus facts = UpdateCutoverFacts();
  if (facts.LedgerError) return ErrJournalLedgerUnreadable;
  if (facts.Unflushed > 0) {
    return base::Join(
        flushErr, replayErr,
        base::Errorf("Worker journal still has %d unflushed publication facts", facts.Unflushed));
  }
  return base::Join(flushErr, replayErr);
}

base::Result<std::string> Journal::UpdateCutoverJournalSHA256() {
  std::lock_guard<std::mutex> journalLock(journalMu_);
  if (path_.empty()) return base::Fail(ErrJournalPathNotConfigured);
  // The digest vouches for what the memory holds: a removal still riding is written
  // first, so the file lists no fact the counts no longer see.
  bool riding = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    riding = riding_;
  }
  // One whole write takes in both a change still riding and what the tail holds.
  if (!closed_ && (riding || tailHoldsChangesLocked())) TRY(saveLocked(Whole::Always));
  base::Result<std::string> digest = exactFileSHA256(path_);
  if (!digest)
    return base::Fail(base::Errorf("read exact Worker journal for update: %w", digest.error()));
  return digest;
}

}  // namespace workerhttp
