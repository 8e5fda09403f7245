#include "workerhttp/journal/journal_changes.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json/codec.h"
#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/json/writer.h"
#include "base/sentinel.h"
#include "workerhttp/journal/journal_errors.h"

namespace workerhttp {

const base::Error ErrJournalChangeUntold =
    base::Sentinel("journal change cannot be told as a line of its tail");

namespace {

namespace json = base::json;

// A queued event that kept its bytes and session but was sealed into a batch or
// renumbered: only these numbers changed.
struct eventUpdate {
  std::uint64_t Sequence = 0;
  std::int64_t SendAfter = 0;
  std::string BatchID{};
  std::int64_t LogEpoch = 0;
  std::int64_t SessionSeq = 0;

  void WriteJSON(json::Writer& writer) const;
  static base::Result<eventUpdate> FromJSON(const nlohmann::json& value);
};

constexpr auto kEventUpdateJSON = json::Object<eventUpdate>()
                                      .Field("sequence", &eventUpdate::Sequence)
                                      .OmitEmpty("send_after", &eventUpdate::SendAfter)
                                      .Field("batch_id", &eventUpdate::BatchID)
                                      .Field("log_epoch", &eventUpdate::LogEpoch)
                                      .Field("session_seq", &eventUpdate::SessionSeq);

void eventUpdate::WriteJSON(json::Writer& writer) const { kEventUpdateJSON.Write(writer, *this); }
base::Result<eventUpdate> eventUpdate::FromJSON(const nlohmann::json& value) {
  return kEventUpdateJSON.Decode(value);
}

// What a line holds beside the journal's own members, which carry the entries added or
// changed: the entries removed (by key from keyed members, by sequence from the queues),
// the queue's updates, and the counters that went back to zero (which the journal's form
// leaves out).
struct lineRemovals {
  std::map<std::string, std::vector<std::string>> RemovedKeys{};
  std::map<std::string, std::vector<std::uint64_t>> RemovedSequences{};
  std::vector<eventUpdate> EventUpdates{};
  std::vector<std::string> Zeroed{};
};

constexpr auto kLineRemovalsJSON =
    json::Object<lineRemovals>()
        .OmitEmpty("removed_keys", &lineRemovals::RemovedKeys)
        .OmitEmpty("removed_sequences", &lineRemovals::RemovedSequences)
        .OmitEmpty("event_updates", &lineRemovals::EventUpdates)
        .OmitEmpty("zeroed", &lineRemovals::Zeroed);
constexpr std::string_view kLineRemovalKeys[] = {"removed_keys", "removed_sequences",
                                                 "event_updates", "zeroed"};

// Calls visit(&JournalState::member, "key") for every journaled member, under its key in
// the file. A template because the members differ in type; one list keeps a line's
// writer and its reader from drifting apart.
void forEachMember(auto&& visit) {
  visit(&JournalState::receipts, "receipts");
  visit(&JournalState::sequences, "sequences");
  visit(&JournalState::journalExecutions, "executions");
  visit(&JournalState::boundaries, "boundaries");
  visit(&JournalState::pendingReports, "reports");
  visit(&JournalState::reportSequence, "report_sequence");
  visit(&JournalState::eventCursors, "event_cursors");
  visit(&JournalState::pendingSessionEvents, "session_events");
  visit(&JournalState::eventSequence, "event_sequence");
  visit(&JournalState::pendingBoundaryTerminals, "boundary_terminals");
  visit(&JournalState::pendingTerminalEvents, "terminal_events");
  visit(&JournalState::pendingTerminalCommits, "terminal_commits");
}

template <class T>
constexpr bool isQueue = false;
template <class T>
constexpr bool isQueue<journalQueue<T>> = true;

eventUpdate updateOf(const journalSessionEvent& event) {
  return eventUpdate{.Sequence = event.Sequence,
                     .SendAfter = event.SendAfter,
                     .BatchID = event.BatchID,
                     .LogEpoch = event.LogEpoch,
                     .SessionSeq = event.SessionSeq};
}

// True when only an event's numbers changed, not its bytes or its session.
bool numbersOnly(const journalSessionEvent& before, const journalSessionEvent& now) {
  return before.Event == now.Event && before.SessionID == now.SessionID;
}

// The changes of a keyed member: entries added or changed go to `added`, removed keys to
// `removed`. Both maps iterate in key order.
template <class T>
void diffKeyed(const std::map<std::string, T>& saved, const std::map<std::string, T>& current,
               std::map<std::string, T>& added, std::vector<std::string>& removed) {
  auto before = saved.begin();
  auto now = current.begin();
  while (before != saved.end() || now != current.end()) {
    if (now == current.end() || (before != saved.end() && before->first < now->first)) {
      removed.push_back((before++)->first);
    } else if (before == saved.end() || now->first < before->first) {
      added.insert(added.end(), *now++);
    } else {
      if (!(before->second == now->second)) added.insert(added.end(), *now);
      ++before;
      ++now;
    }
  }
}

// The changes a queue noted since the last save: records added or changed go to `added`
// in ascending Sequence (an event whose numbers alone changed to `updates` instead),
// removed ones' sequences to `removed`. Costs what changed, not what is queued.
// ErrJournalChangeUntold when only a whole write tells the queue: it was replaced, or
// a record's Sequence changed in place.
template <class T>
base::Error tellQueued(journalQueue<T>& queue, journalQueue<T>& added,
                       std::vector<std::uint64_t>& removed, std::vector<eventUpdate>* updates) {
  journalQueueChanges<T> changes = queue.TakeChanges();
  if (changes.Whole) return ErrJournalChangeUntold;
  removed = std::move(changes.Removed);
  std::ranges::sort(removed);
  removed.erase(std::unique(removed.begin(), removed.end()), removed.end());
  for (const auto& [sequence, before] : changes.Touched) {
    const T* now = queue.Find(sequence);
    if (now == nullptr) {
      // Not removed, yet gone from its place: its Sequence was changed.
      queue.RecheckOrder();
      return ErrJournalChangeUntold;
    }
    if (before && *before == *now) continue;
    if constexpr (std::is_same_v<T, journalSessionEvent>) {
      if (before && updates != nullptr && numbersOnly(*before, *now)) {
        updates->push_back(updateOf(*now));
        continue;
      }
    }
    added.Append(*now);
  }
  return nullptr;
}

// Removes the sequences, then adds or replaces the records, keeping ascending Sequence.
template <class T>
void applyQueued(journalQueue<T>& list, const std::vector<std::uint64_t>& removed,
                 const journalQueue<T>& added) {
  if (!removed.empty()) {
    std::vector<std::uint64_t> gone = removed;
    std::ranges::sort(gone);
    list.EraseIf(
        [&](const T& record) { return std::ranges::binary_search(gone, record.Sequence); });
  }
  for (const T& record : added) {
    list.Erase(record.Sequence);
    list.Insert(record);
  }
}

base::Result<lineRemovals> readRemovals(std::string_view line) {
  nlohmann::json members = nlohmann::json::object();
  for (std::string_view key : kLineRemovalKeys) {
    std::optional<std::string_view> text = json::TopLevelMemberText(line, key);
    if (text) members[std::string(key)] = TRY(json::Parse(*text));
  }
  return kLineRemovalsJSON.Decode(members);
}

const std::vector<std::uint64_t>& removedSequences(const lineRemovals& removals,
                                                   const std::string& key) {
  static const std::vector<std::uint64_t> none;
  auto found = removals.RemovedSequences.find(key);
  return found == removals.RemovedSequences.end() ? none : found->second;
}

// Whether applying a line reaches the queues too: the journal's record of what its files
// hold keeps every member but the queues, which note their own changes.
enum class withQueues { Yes, No };

// Applies one line's changes, read as `piece` (moved from) and `removals`, to `state`.
base::Error applyChanges(JournalState& state, JournalState& piece, const lineRemovals& removals,
                         withQueues queues) {
  std::size_t namedMembers = 0;
  base::Error err;
  forEachMember([&](auto JournalState::*member, std::string_view key) {
    using Member = std::remove_reference_t<decltype(state.*member)>;
    const std::string name(key);
    const bool zeroed = std::ranges::find(removals.Zeroed, name) != removals.Zeroed.end();
    namedMembers +=
        (zeroed ? 1 : 0) + removals.RemovedKeys.count(name) + removals.RemovedSequences.count(name);
    if constexpr (std::is_integral_v<Member>) {
      if (zeroed) state.*member = 0;
      if (piece.*member != 0) state.*member = piece.*member;
    } else if constexpr (requires { typename Member::key_type; }) {
      if (auto removed = removals.RemovedKeys.find(name); removed != removals.RemovedKeys.end())
        for (const std::string& gone : removed->second) (state.*member).erase(gone);
      for (auto& [entry, value] : piece.*member)
        (state.*member).insert_or_assign(entry, std::move(value));
    } else {
      if (!(piece.*member).Ascending()) err = ErrJournalInvalid;
      if (queues == withQueues::Yes)
        applyQueued(state.*member, removedSequences(removals, name), piece.*member);
    }
  });
  if (err) return err;
  auto& queue = state.pendingSessionEvents;
  for (const eventUpdate& update : removals.EventUpdates) {
    if (queues == withQueues::No) break;
    auto found =
        std::ranges::lower_bound(queue, update.Sequence, {}, &journalSessionEvent::Sequence);
    if (found == queue.end() || found->Sequence != update.Sequence) return ErrJournalInvalid;
    journalSessionEvent& event = queue.Change(static_cast<std::size_t>(found - queue.begin()));
    event.SendAfter = update.SendAfter;
    event.BatchID = update.BatchID;
    event.LogEpoch = update.LogEpoch;
    event.SessionSeq = update.SessionSeq;
  }
  // Every removal names a member the journal has.
  const std::size_t named =
      removals.Zeroed.size() + removals.RemovedKeys.size() + removals.RemovedSequences.size();
  return named == namedMembers ? nullptr : ErrJournalInvalid;
}

}  // namespace

base::Result<std::optional<std::string>> EncodeJournalChange(JournalState& saved,
                                                             JournalState& current) {
  lineRemovals removals;
  JournalState written;  // The entries added or changed, and the counters that changed.
  bool changed = false;
  base::Error untold;
  forEachMember([&](auto JournalState::*member, std::string_view key) {
    using Member = std::remove_reference_t<decltype(current.*member)>;
    if (untold) return;
    const std::string name(key);
    if constexpr (isQueue<Member>) {
      std::vector<std::uint64_t> removed;
      constexpr bool events = std::is_same_v<Member, journalQueue<journalSessionEvent>>;
      untold = tellQueued(current.*member, written.*member, removed,
                          events ? &removals.EventUpdates : nullptr);
      changed = changed || !removed.empty() || !(written.*member).empty();
      if (!removed.empty()) removals.RemovedSequences[name] = std::move(removed);
      return;
    } else {
      if (saved.*member == current.*member) return;
    }
    changed = true;
    if constexpr (std::is_integral_v<Member>) {
      if (current.*member == 0) removals.Zeroed.push_back(name);
      written.*member = current.*member;
    } else if constexpr (requires { typename Member::key_type; }) {
      std::vector<std::string> removed;
      diffKeyed(saved.*member, current.*member, written.*member, removed);
      if (!removed.empty()) removals.RemovedKeys[name] = std::move(removed);
    }
  });
  if (untold) return base::Fail(untold);
  if (!changed && removals.EventUpdates.empty()) return std::optional<std::string>();
  json::Writer writer;
  writer.BeginObject();
  kLineRemovalsJSON.WriteMembers(writer, removals);
  WriteJournalMembers(writer, written);
  writer.EndObject();
  // What the files hold now is what a load makes of them: the line applied to the last.
  if (base::Error err = applyChanges(saved, written, removals, withQueues::No))
    return base::Fail(err);
  return std::optional<std::string>(writer.Take());
}

void NoteJournalWritten(JournalState& saved, JournalState& current) {
  forEachMember([&](auto JournalState::*member, std::string_view) {
    using Member = std::remove_reference_t<decltype(current.*member)>;
    if constexpr (isQueue<Member>)
      (void)(current.*member).TakeChanges();
    else
      saved.*member = current.*member;
  });
}

base::Error ApplyJournalChanges(JournalState& state, const std::vector<std::string>& lines) {
  if (lines.empty()) return nullptr;
  if (!state.pendingSessionEvents.Ascending()) return ErrJournalInvalidSessionEvent;
  if (!state.pendingReports.Ascending()) return ErrJournalInvalidReport;
  for (const std::string& line : lines) {
    base::Result<persistedJournal> read = ReadJournalFile(line);
    base::Result<lineRemovals> removals = readRemovals(line);
    if (!read || !removals) return ErrJournalInvalid;
    TRY(applyChanges(state, read->State, *removals, withQueues::Yes));
  }
  return nullptr;
}

}  // namespace workerhttp
