// A project-local synchronisation that makes a file of the folder an earlier one wrote,
// killed at the lines it adds to its list of changes, then the Skill's kind changed both
// ways, as a normal user: a file of its own, whose kills take as long as the replacement
// suite's.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcpserve/files/change_witness.h"
#include "mcpserve/skills/workspace_sync_contents.h"
#include "mcpserve/skills/workspace_sync_ledger.h"
#include "support/files.h"
#include "sync_obstacles.h"

namespace {

namespace fs = std::filesystem;
using namespace mcpservetest;
using nlohmann::json;

class WorkspaceSyncKindChangeKillTest : public WorkspaceSyncObstacleTest {
 protected:
  std::string ledger() const { return layout().runtimeRoot() + "/.workspace-sync-written.json"; }

  // What the work directory, the ledger and a record of backups hold now, for failure
  // messages: each entry that differs from `before`, each Skill's "ref" and what lies below
  // it with whether the ledger names it as it is, and the list of changes a record names.
  std::string state(const std::map<std::string, seenEntry>& before) const {
    std::string text;
    mcpserve::workspaceSyncLedger known = mcpserve::workspaceSyncLedger::Load(ledger());
    std::map<std::string, seenEntry> now = seeAll(work());
    for (const auto& [path, entry] : now) {
      auto was = before.find(path);
      if (was == before.end() || was->second != entry) text += "  differs: " + path + "\n";
      if (path.ends_with("/s0/ref") || path.find("/s0/ref/") != std::string::npos)
        text += "  " + path + ": " + ledgerVerdict(known, work() / path) + "\n";
    }
    for (const auto& [path, entry] : before)
      if (!now.contains(path)) text += "  missing: " + path + "\n";
    std::optional<std::string> record = testsupport::ReadFileText(this->record());
    if (!record) return text + "  no backup record\n";
    json parsed = json::parse(*record, nullptr, /*allow_exceptions=*/false);
    bool changing = parsed.is_object() && parsed.value("may_have_changed", false);
    text += std::string("  a backup record, which says the work directory ") +
            (changing ? "may have changed" : "has not changed") + "\n";
    std::string backup = parsed.is_object() ? parsed.value("backup", "") : "";
    std::string list = testsupport::ReadFileText(backup + "/changes").value_or("");
    for (std::size_t at = 0, end; (end = list.find('\n', at)) != std::string::npos; at = end + 1)
      text += "  listed: " + list.substr(at, end - at) + "\n";
    return text;
  }

  // Whether the ledger (`known`, as read from ledger()) names the entry at `path` as it is,
  // and, for a folder it does not, how many other folders it names there.
  std::string ledgerVerdict(const mcpserve::workspaceSyncLedger& known,
                            const fs::path& path) const {
    auto folder = mcpserve::lookAtFolder(AT_FDCWD, path.string(), path.string());
    if (folder && *folder) {
      if (known.madeFolder(path.string(), **folder)) return "a folder the ledger names";
      int named = 0;
      json written = json::parse(testsupport::ReadFileText(ledger()).value_or(""), nullptr,
                                 /*allow_exceptions=*/false);
      if (written.is_object())
        for (const json& entry : written.value("written", json::array()))
          named += entry.value("path", "") == path.string() && entry.contains("inode");
      return "a folder the ledger does not name (inode " + std::to_string((*folder)->Inode) +
             ", born " + std::to_string((*folder)->BirthNanoseconds) + "; it names " +
             std::to_string(named) + " others there)";
    }
    auto listed = mcpserve::listBackup(path.string());
    if (!listed || listed->empty()) return "unreadable";
    return known.wroteFile(path.string(), listed->front()) ? "a file the ledger names"
                                                           : "a file the ledger does not name";
  }
};

// Killed just before each line it adds to its list of changes is flushed (that line's
// change not yet made), and before each record or ledger it puts in place or removes in the
// runtime folder, a synchronisation that makes a file of the folder "ref" an earlier one
// wrote leaves "ref" the synchronisations' own, whether the next call's recovery puts the
// folder back or finds the file written: that call makes it a file, the one after a folder
// again, neither names anything as the user's, and the work directory is then exactly as
// it was before the kill. A kill while a record or ledger is written through its temporary
// file would only repeat the kill before it: the temporary file is nobody's to read. The
// Skill's roots are changed one after the other, each in the same steps, so the lines of
// the first root, the last and the one of another shape (a Skill inside a plugin) show what
// the roots between them would repeat: a kill there leaves one more root made a file, or
// put back, of a shape already seen.
TEST_F(WorkspaceSyncKindChangeKillTest, AFolderMadeAFileStaysTheSyncsOwn) {
  ASSERT_EQ(sync(kRefAsAFolder), "ok");
  std::map<std::string, seenEntry> before = seeAll(work());
  const killPoints where{
      .folders = {},
      .placedIn = {layout().runtimeRoot()},
      .changeListsIn = backups(),
      .listedBelow = {work() / ".claude", work() / "plugins", work() / ".opencode"}};
  int nth = killAtEachChange(kRefAsAFile, where, /*stride=*/1, [&] {
    SCOPED_TRACE("as the kill left it:\n" + state(before));
    ASSERT_EQ(sync(kRefAsAFile), "ok") << "now:\n" << state(before);
    ASSERT_EQ(sync(kRefAsAFolder), "ok") << "now:\n" << state(before);
    EXPECT_EQ(seeAll(work()), before) << "now:\n" << state(before);
    EXPECT_FALSE(fs::exists(record()));
  });
  EXPECT_GT(nth, 15) << "kills came at many steps";
}

}  // namespace
