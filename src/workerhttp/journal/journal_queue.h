// A queue the journal holds (queued reports, queued session events): records in ascending
// Sequence that note every change made to them since the journal's last save, so that the
// save tells its line from the notes alone, at the cost of what changed rather than of
// everything queued. It reads as a list; every change goes through a method that notes
// it, so no change can slip past a save.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace workerhttp {

// What changed in a queue since its notes were last taken.
template <class T>
struct journalQueueChanges {
  // The queue was replaced whole, reordered, or changed more than its notes would pay
  // for: only a whole write of the journal holds what it is now, and nothing below is set.
  bool Whole = false;
  // The sequences removed, in the order of their removal; some may never have been saved.
  std::vector<std::uint64_t> Removed{};
  // The sequences added or changed, each with its record as the notes first saw it:
  // nullopt for one added since the notes were taken, which is new to the files.
  std::map<std::uint64_t, std::optional<T>> Touched{};
};

// T has a `std::uint64_t Sequence` that no change made through Change alters. Not
// thread-safe: the journal's general lock guards it with the rest of the state.
template <class T>
class journalQueue {
 public:
  using value_type = T;
  using const_iterator = typename std::deque<T>::const_iterator;

  // A queue is new as a whole to any save until its notes are first taken: one made,
  // copied or assigned, and one in a journal without a file, notes nothing.
  journalQueue() = default;
  journalQueue(std::initializer_list<T> records) : records_(records) { replaced(); }
  explicit journalQueue(std::vector<T> records)
      : records_(std::make_move_iterator(records.begin()), std::make_move_iterator(records.end())) {
    replaced();
  }
  journalQueue(const journalQueue& other) : records_(other.records_) { replaced(); }
  journalQueue(journalQueue&& other) : records_(std::move(other.records_)) { replaced(); }
  journalQueue& operator=(const journalQueue& other) {
    records_ = other.records_;
    replaced();
    return *this;
  }
  journalQueue& operator=(journalQueue&& other) {
    records_ = std::move(other.records_);
    replaced();
    return *this;
  }
  ~journalQueue() = default;

  const_iterator begin() const { return records_.begin(); }
  const_iterator end() const { return records_.end(); }
  std::size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  const T& front() const { return records_.front(); }
  const T& back() const { return records_.back(); }
  const T& operator[](std::size_t index) const { return records_[index]; }
  // Whether the Sequences ascend strictly, as the client keeps them.
  bool Ascending() const { return ascending_; }

  // Adds record at the end.
  void Append(T record) {
    const std::uint64_t sequence = record.Sequence;
    ascending_ = ascending_ && (records_.empty() || records_.back().Sequence < sequence);
    records_.push_back(std::move(record));
    noteAdded(sequence);
  }
  // Moves every record of other to the end, in order, as Append would; other is left empty.
  void AppendAll(journalQueue&& other) {
    for (T& record : other.records_) Append(std::move(record));
    other.records_.clear();
  }
  // Adds record after every record whose Sequence is not above its own (at the end when
  // the queue does not ascend).
  void Insert(T record) {
    if (!ascending_) return Append(std::move(record));
    const std::uint64_t sequence = record.Sequence;
    auto at = std::ranges::upper_bound(records_, sequence, {}, &T::Sequence);
    ascending_ = at == records_.begin() || std::prev(at)->Sequence < sequence;
    records_.insert(at, std::move(record));
    noteAdded(sequence);
  }
  // Removes the record of that sequence; false when there is none.
  bool Erase(std::uint64_t sequence) {
    auto found = find(sequence);
    if (found == records_.end()) return false;
    records_.erase(found);
    noteRemoved(sequence);
    return true;
  }
  // Removes every record pred holds for; returns how many. A leading run leaves from the
  // front without moving the rest.
  template <class Pred>
  std::size_t EraseIf(Pred pred) {
    std::size_t removed = 0;
    while (!records_.empty() && pred(std::as_const(records_.front()))) {
      noteRemoved(records_.front().Sequence);
      records_.pop_front();
      ++removed;
    }
    auto kept = std::remove_if(records_.begin(), records_.end(), [&](const T& record) {
      if (!pred(record)) return false;
      noteRemoved(record.Sequence);
      return true;
    });
    removed += static_cast<std::size_t>(records_.end() - kept);
    records_.erase(kept, records_.end());
    return removed;
  }
  void Clear() {
    EraseIf([](const T&) { return true; });
  }
  // The record at index, to change in place (anything but its Sequence). The reference
  // is for the caller's change under the same hold of the general lock: a change made
  // after the next save took the notes would be missed by it.
  T& Change(std::size_t index) {
    T& record = records_[index];
    if (!whole_) notes_.Touched.try_emplace(record.Sequence, record);
    checkNotes();
    return record;
  }
  // Applies change to every record, as the load's own fixes do; new as a whole to any save.
  template <class Fn>
  void ChangeEach(Fn change) {
    for (T& record : records_) change(record);
    replaced();
  }

  // The notes since they were last taken, which start anew. When a queue's Sequences no
  // longer ascend, the notes say Whole, and nothing else.
  journalQueueChanges<T> TakeChanges() {
    journalQueueChanges<T> taken = std::exchange(notes_, {});
    if (whole_ || !ascending_) taken = journalQueueChanges<T>{.Whole = true};
    whole_ = false;
    return taken;
  }
  // The record of that sequence, or null; by binary search while the queue ascends.
  const T* Find(std::uint64_t sequence) const {
    auto found = find(sequence);
    return found == records_.end() ? nullptr : &*found;
  }
  // Checks the order again after a save found a Sequence changed in place.
  void RecheckOrder() {
    ascending_ = std::ranges::adjacent_find(records_, [](const T& a, const T& b) {
                   return a.Sequence >= b.Sequence;
                 }) == records_.end();
  }

  bool operator==(const journalQueue& other) const { return records_ == other.records_; }

 private:
  // Notes past this many, and past twice the records, give way to a whole write: a queue
  // that keeps changing without a save (a journal without a file) holds no more notes
  // than records.
  static constexpr std::size_t kMinNotes = 1024;

  auto find(std::uint64_t sequence) const {
    if (!ascending_) return std::ranges::find(records_, sequence, &T::Sequence);
    auto at = std::ranges::lower_bound(records_, sequence, {}, &T::Sequence);
    return at != records_.end() && at->Sequence == sequence ? at : records_.end();
  }
  auto find(std::uint64_t sequence) {
    return records_.begin() + (std::as_const(*this).find(sequence) - records_.cbegin());
  }
  void noteAdded(std::uint64_t sequence) {
    if (!whole_) notes_.Touched.insert_or_assign(sequence, std::nullopt);
    checkNotes();
  }
  void noteRemoved(std::uint64_t sequence) {
    if (!whole_) {
      notes_.Touched.erase(sequence);
      notes_.Removed.push_back(sequence);
    }
    checkNotes();
  }
  // Called in the midst of EraseIf too, so it never reads the records.
  void checkNotes() {
    if (notes_.Removed.size() + notes_.Touched.size() > 2 * std::max(kMinNotes, records_.size()))
      dropNotes();
  }
  void dropNotes() {
    whole_ = true;
    notes_ = {};
  }
  void replaced() {
    dropNotes();
    RecheckOrder();
  }

  std::deque<T> records_;
  bool ascending_ = true;
  bool whole_ = true;  // Notes give way to a whole write.
  journalQueueChanges<T> notes_;
};

}  // namespace workerhttp
