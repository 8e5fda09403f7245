// Crash safety: a child saves in a loop and is killed at random instants; the journal
// it leaves always loads as one whole generation, whatever temporary files remain.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "support/files.h"
#include "support/temp_dir.h"
#include "workerhttp/journal/journal.h"
#include "workerhttp/journal/journal_child.h"

namespace workerhttp {
namespace {

// The writer's generation g holds reports max(1, g-9)..g and a receipt for each.
void expectWholeGeneration(const JournalState& state) {
  std::uint64_t generation = state.reportSequence;
  ASSERT_GE(generation, 1u);
  std::uint64_t first = generation > 9 ? generation - 9 : 1;
  ASSERT_EQ(state.pendingReports.size(), generation - first + 1);
  EXPECT_EQ(state.pendingReports.front().Sequence, first);
  EXPECT_EQ(state.pendingReports.back().Sequence, generation);
  EXPECT_EQ(state.receipts.size(), state.pendingReports.size());
}

// One lane: a journal of its own, killed `kills` times. Returns how many temporary
// files of killed saves were left beside the journal after the last Open.
int killLane(const std::filesystem::path& dir, int kills, unsigned seed) {
  std::string path = (dir / "journal.json").string();
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delayMicros(0, 20000);
  std::uint64_t lastGeneration = 0;
  for (int kill = 0; kill < kills; ++kill) {
    SCOPED_TRACE(kill);
    {
      testing_support::WriterChild child("loop", path);
      if (child.ReadLine() != "ready") {
        ADD_FAILURE() << "the writer did not start";
        return 0;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(delayMicros(random)));
      child.Kill();
    }
    auto journal = Journal::Open(path);
    if (!journal) {
      ADD_FAILURE() << journal.error().message();
      return 0;
    }
    std::lock_guard<std::mutex> lock((*journal)->Mu());
    const JournalState& state = (*journal)->State();
    expectWholeGeneration(state);
    // Each child starts from what the last one left, so generations only grow.
    EXPECT_GT(state.reportSequence, lastGeneration);
    lastGeneration = state.reportSequence;
  }
  // The journal, its tail and its lock file stay.
  return static_cast<int>(testsupport::DirEntries(dir).size()) - 3;
}

TEST(JournalKillTest, EveryKillLeavesALoadableJournal) {
  // Lanes run side by side only to keep the wall time down; 4 x 50 kills.
  constexpr int kLanes = 4;
  constexpr int kKillsPerLane = 50;
  testsupport::TempDir dir;
  unsigned seed = std::random_device{}();
  RecordProperty("seed", static_cast<int>(seed));
  std::vector<int> leftovers(kLanes);
  std::vector<std::thread> lanes;
  for (int lane = 0; lane < kLanes; ++lane) {
    std::filesystem::path laneDir = dir.path() / ("lane" + std::to_string(lane));
    std::filesystem::create_directory(laneDir);
    lanes.emplace_back([&leftovers, laneDir, lane, seed] {
      leftovers[lane] = killLane(laneDir, kKillsPerLane, seed + lane);
    });
  }
  for (std::thread& lane : lanes) lane.join();
  int total = 0;
  for (int count : leftovers) total += count;
  // Each Open removes what killed saves left, so nothing remains after the last.
  EXPECT_EQ(total, 0);
}

}  // namespace
}  // namespace workerhttp
