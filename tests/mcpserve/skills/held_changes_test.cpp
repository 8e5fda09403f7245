// The kill points of the synchronisation kill tests (sync_obstacles.h): a child held before
// each change is killed just before the one asked for, however far behind the test is.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"
#include "sync_obstacles.h"

namespace {

namespace fs = std::filesystem;
using mcpservetest::killPoints;
using mcpservetest::runKilledAt;

constexpr int kWrites = 10;

// What a synchronisation does, as fast as it can: a folder for its list of changes, then for
// each write a line in the list, flushed, and a file written through a temporary one and
// moved into place.
void listAndWrite(const fs::path& lists, const fs::path& placed) {
  fs::create_directory(lists / "backup");
  base::UniqueFd list(
      ::open((lists / "backup/changes").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  for (int i = 1; i <= kWrites; ++i) {
    std::string line = "write " + std::to_string(i) + "\n";
    if (::write(list.Get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
        ::fdatasync(list.Get()) != 0)
      return;
    fs::path temporary = placed / ("." + std::to_string(i));
    testsupport::WriteFileText(temporary, std::to_string(i));
    fs::rename(temporary, placed / std::to_string(i));
  }
}

// Killed just before its nth point, a child that lists and writes in a burst has listed
// and placed exactly what came before it: the test never runs behind it. Past its last
// point it ends on its own.
TEST(HeldChangesTest, AChildIsKilledJustBeforeTheNthPoint) {
  testsupport::TempDir top;
  fs::path lists = top.path() / "tmp";
  fs::path placed = top.path() / "placed";
  const killPoints where{.folders = {}, .placedIn = {placed}, .changeListsIn = lists};
  for (int nth = 1; nth <= 2 * kWrites + 1; ++nth) {
    SCOPED_TRACE("kill point " + std::to_string(nth));
    fs::remove_all(lists);
    fs::remove_all(placed);
    fs::create_directories(lists);
    fs::create_directories(placed);
    testsupport::GiveToUnprivileged(top.path());
    std::optional<std::string> killedAt =
        runKilledAt(nth, where, [&] { listAndWrite(lists, placed); });
    // Each write is two points: its line flushed, then its file moved into place.
    int listed = nth / 2 + nth % 2;
    int written = (nth - 1) / 2;
    if (nth > 2 * kWrites) {
      EXPECT_FALSE(killedAt) << *killedAt;
      listed = written = kWrites;
    } else {
      ASSERT_TRUE(killedAt);
      EXPECT_NE(killedAt->find(nth % 2 == 1 ? "line " + std::to_string(listed) : "rename"),
                std::string::npos)
          << *killedAt;
    }
    std::string lines = testsupport::ReadFileText(lists / "backup/changes").value_or("");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), listed);
    std::vector<std::string> names = testsupport::DirEntries(placed);
    EXPECT_EQ(std::count_if(names.begin(), names.end(),
                            [](const std::string& name) { return !name.starts_with('.'); }),
              written);
    if (HasFailure()) break;
  }
}

}  // namespace
