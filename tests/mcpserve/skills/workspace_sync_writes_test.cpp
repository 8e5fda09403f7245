// The list of a project-local synchronisation's changes on real files: what the writers
// are about to change is listed, names as bytes, and a list a kill cut short reads back as
// far as it was whole.
#include "mcpserve/skills/workspace_sync_writes.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/system/fd.h"
#include "base/system/hash.h"
#include "mcpserve/files/change_witness.h"
#include "mcpserve/files/safe_paths.h"
#include "mcpserve/files/safe_write.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using mcpserve::workspaceSyncWrite;

// Tests check that safeWriteFile records each change in a workspaceSyncWriteList before making it,
// while a ScopedChangeWitness is attached to that list, and that readWorkspaceSyncWrites reads the
// list's file back. create() opens the canonical temp directory with openSafeFolder, creating no
// folders, and makes the list file "changes" in it; on any failure it records a test failure and
// returns nullopt. append() adds raw bytes to the end of that file to mimic a line cut short.
// Expected paths are built from top(), the same resolved directory the list lives in.
class WorkspaceSyncWritesTest : public testing::Test {
 protected:
  fs::path top() const { return fs::canonical(top_.path()); }
  std::string list() const { return (top() / "changes").string(); }
  std::optional<mcpserve::workspaceSyncWriteList> create() {
    auto folder = mcpserve::openSafeFolder(top().string(), mcpserve::CreateFolders::No);
    EXPECT_TRUE(folder && *folder);
    if (!folder || !*folder) return std::nullopt;
    auto created = mcpserve::workspaceSyncWriteList::Create(**folder, "changes");
    EXPECT_TRUE(created) << created.error().message();
    if (!created) return std::nullopt;
    return std::move(*created);
  }
  void append(const std::string& text) {
    std::ofstream(list(), std::ios::app | std::ios::binary) << text;
  }

  testsupport::TempDir top_;
};

TEST_F(WorkspaceSyncWritesTest, TheWritersChangesAreListedInTheirOrder) {
  std::optional<mcpserve::workspaceSyncWriteList> changes = create();
  ASSERT_TRUE(changes);
  const std::string name = "caf\xe9.md";  // Not UTF-8.
  {
    // The witness lives only inside this block, so the after.md write below happens with no list
    // attached and must be missing from it.
    mcpserve::ScopedChangeWitness listed(*changes);
    base::Error err = mcpserve::safeWriteFile((top() / "out" / name).string(), "bytes", 0640);
    ASSERT_FALSE(err) << err.message();
  }
  base::Error unlisted = mcpserve::safeWriteFile((top() / "out/after.md").string(), "x", 0600);
  ASSERT_FALSE(unlisted) << unlisted.message();
  // The folder's device and inode are only known once it exists, so entry [1] is copied from the
  // list itself and listedFolder checks it against stat instead.
  struct stat out {};
  ASSERT_EQ(::stat((top() / "out").c_str(), &out), 0);
  auto listedFolder = [&](const workspaceSyncWrite& write) {
    return write.identifiesFolder() && write.Device != 0 && write.Inode == out.st_ino &&
           write.Mode == (out.st_mode & 07777);
  };
  ASSERT_GE(changes->listed().size(), 2u);
  EXPECT_TRUE(listedFolder(changes->listed()[1])) << "the folder made is identified";
  // The expected entries are "out" as a folder before it is made, then the made folder's identity,
  // then the file: mode 0640, size 5 (the length of "bytes") and the SHA-256 of "bytes".
  const std::vector<workspaceSyncWrite> want = {
      {.Path = (top() / "out").string(), .Kind = "folder"},
      changes->listed()[1],
      {.Path = (top() / "out" / name).string(),
       .Kind = "file",
       .Mode = 0640,
       .Size = 5,
       .SHA256 = base::SHA256Hex("bytes")}};

  EXPECT_EQ(changes->listed(), want) << "only what was written while the list listened";
  auto read = mcpserve::readWorkspaceSyncWrites(list());
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, want) << "read back as listed";

  // A kill while a line was appended: its change was never made.
  append(R"({"path": "/half)");
  read = mcpserve::readWorkspaceSyncWrites(list());
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, want);

  append("\n");
  read = mcpserve::readWorkspaceSyncWrites(list());
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().message().starts_with(list() + " line 4: ")) << read.error().message();
}

// A write of content that is only known once written cannot be listed before it is made.
TEST_F(WorkspaceSyncWritesTest, AStreamedWriteIsRefusedWhileChangesAreListed) {
  std::optional<mcpserve::workspaceSyncWriteList> changes = create();
  ASSERT_TRUE(changes);
  // The witness stays attached for the rest of the test, so the streamed write below runs while
  // changes are being listed.
  mcpserve::ScopedChangeWitness listed(*changes);
  std::string path = (top() / "streamed.md").string();
  base::Error err = mcpserve::safeWriteFileFrom(
      path, [](int fd) { return base::WriteAll(fd, "x"); }, 0600);
  EXPECT_EQ(
      err ? err.message() : "written",
      "write " + path + ": content written in pieces cannot be recorded before it is written");
  // The refusal comes before anything reaches disk.
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
