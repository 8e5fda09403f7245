// The journal queue's notes: each change is noted as what it is, so that a save tells its
// line from them; a queue replaced whole, reordered, or changed past what notes pay for
// says so, and the save writes the whole journal.
#include "workerhttp/journal/journal_queue.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "workerhttp/journal/journal_records.h"

namespace workerhttp {
namespace {

using reports = journalQueue<journalReport>;

journalReport reportOf(std::uint64_t sequence, std::string status = "completed") {
  journalReport report;
  report.Sequence = sequence;
  report.Report.SessionID = "session-1";
  report.Report.Status = std::move(status);
  return report;
}

std::vector<std::uint64_t> sequencesOf(const reports& queue) {
  std::vector<std::uint64_t> sequences;
  for (const journalReport& report : queue) sequences.push_back(report.Sequence);
  return sequences;
}

// Fills queue with sequences 1 to `count`, then takes its notes as a save does.
void fillSaved(reports& queue, std::uint64_t count) {
  for (std::uint64_t sequence = 1; sequence <= count; ++sequence) queue.Append(reportOf(sequence));
  (void)queue.TakeChanges();
}

TEST(JournalQueueTest, EachChangeIsNotedAsWhatItIs) {
  reports queue;
  fillSaved(queue, 5);
  queue.Append(reportOf(6));
  queue.Change(1).Report.Status = "failed";  // Sequence 2, as the files hold it.
  queue.Change(5).Report.Status = "failed";  // Sequence 6, new to the files.
  queue.Erase(4);
  queue.Change(2);  // Sequence 3, taken but left as it was.
  EXPECT_EQ(queue.EraseIf([](const journalReport& report) { return report.Sequence == 3; }), 1u);

  journalQueueChanges<journalReport> changes = queue.TakeChanges();
  EXPECT_FALSE(changes.Whole);
  EXPECT_EQ(changes.Removed, (std::vector<std::uint64_t>{4, 3}));
  ASSERT_EQ(changes.Touched.size(), 2u);
  ASSERT_TRUE(changes.Touched.at(2).has_value());
  EXPECT_EQ(changes.Touched.at(2)->Report.Status, "completed");  // As the files hold it.
  EXPECT_FALSE(changes.Touched.at(6).has_value());
  EXPECT_EQ(sequencesOf(queue), (std::vector<std::uint64_t>{1, 2, 5, 6}));

  // Taken, the notes start anew.
  changes = queue.TakeChanges();
  EXPECT_FALSE(changes.Whole);
  EXPECT_TRUE(changes.Removed.empty());
  EXPECT_TRUE(changes.Touched.empty());
}

TEST(JournalQueueTest, InsertKeepsTheOrderAndLeadingRemovalsLeaveFromTheFront) {
  reports queue;
  fillSaved(queue, 0);
  for (std::uint64_t sequence : {2, 4, 6}) queue.Append(reportOf(sequence));
  queue.Insert(reportOf(5));
  queue.Insert(reportOf(1));
  EXPECT_EQ(sequencesOf(queue), (std::vector<std::uint64_t>{1, 2, 4, 5, 6}));
  EXPECT_TRUE(queue.Ascending());
  EXPECT_EQ(queue.EraseIf([](const journalReport& r) { return r.Sequence != 4; }), 4u);
  EXPECT_EQ(sequencesOf(queue), (std::vector<std::uint64_t>{4}));
  EXPECT_EQ(queue.Find(4), &queue.front());
  EXPECT_EQ(queue.Find(5), nullptr);
  EXPECT_FALSE(queue.Erase(5));
  queue.Insert(reportOf(4));  // A second record of one sequence breaks the order.
  EXPECT_FALSE(queue.Ascending());
  EXPECT_TRUE(queue.TakeChanges().Whole);
}

// Whatever the notes cannot vouch for is new as a whole to the next save.
TEST(JournalQueueTest, WhatNotesCannotTellIsWrittenWhole) {
  struct wholeCase {
    const char* name;
    std::function<void(reports&)> change;
  };
  const wholeCase cases[] = {
      {"MadeFromAList", [](reports& queue) { queue = reports{reportOf(1)}; }},
      {"AssignedFromAnother",
       [](reports& queue) {
         reports other;
         fillSaved(other, 2);
         queue = other;
       }},
      {"ChangedEach",
       [](reports& queue) { queue.ChangeEach([](journalReport& r) { r.Report.Status = "x"; }); }},
      {"OutOfOrder", [](reports& queue) { queue.Append(reportOf(1)); }},
      {"ChangedPastTwiceItsRecords",
       [](reports& queue) {
         for (std::uint64_t sequence = 10; sequence < 4000; ++sequence) {
           queue.Append(reportOf(sequence));
           queue.Erase(sequence);
         }
       }},
  };
  for (const wholeCase& c : cases) {
    SCOPED_TRACE(c.name);
    reports queue;
    fillSaved(queue, 3);
    c.change(queue);
    journalQueueChanges<journalReport> changes = queue.TakeChanges();
    EXPECT_TRUE(changes.Whole);
    EXPECT_TRUE(changes.Removed.empty());
    EXPECT_TRUE(changes.Touched.empty());
  }
  // Copies, and queues never saved, note nothing.
  reports saved;
  fillSaved(saved, 3);
  reports copy = saved;
  reports fresh;
  for (reports* queue : {&copy, &fresh}) {
    queue->Append(reportOf(9));
    EXPECT_TRUE(queue->TakeChanges().Whole);
  }
}

// A change that alters a record's Sequence is not one notes can tell: the record is no
// longer where its sequence says, and the order is checked again.
TEST(JournalQueueTest, ASequenceChangedInPlaceIsFoundWhenTheOrderIsCheckedAgain) {
  reports queue;
  fillSaved(queue, 3);
  queue.Change(0).Sequence = 7;
  EXPECT_EQ(queue.Find(1), nullptr);
  queue.RecheckOrder();
  EXPECT_FALSE(queue.Ascending());
  EXPECT_TRUE(queue.TakeChanges().Whole);
}

}  // namespace
}  // namespace workerhttp
