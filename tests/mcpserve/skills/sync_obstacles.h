// The project-local synchronisation run as a normal user in a work directory holding the
// user's own files, and killed at each change it makes in turn: what the obstacle and kill
// tests share. Permission bits bind only an unprivileged user, so each synchronisation runs
// in a child process that dropped to one.
#pragma once

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/concurrency/context.h"
#include "base/system/fd.h"
#include "held_changes.h"
#include "mcpserve/runtime/runtime_layout.h"
#include "mcpserve/skills/skill_bundle.h"
#include "mcpserve/skills/workspace_sync_project_local.h"
#include "support/files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"

namespace mcpservetest {

namespace fs = std::filesystem;

// One entry as the user sees it: what it is, its bytes, permission bits and owner.
struct seenEntry {
  std::string kind;
  std::string bytes;
  mode_t mode = 0;
  uid_t owner = 0;
  bool operator==(const seenEntry&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const seenEntry& entry) {
  return out << entry.kind << " " << std::oct << entry.mode << std::dec << " uid " << entry.owner
             << " \"" << entry.bytes << "\"";
}

inline seenEntry see(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return {"missing", "", 0, 0};
  seenEntry entry{"other", "", static_cast<mode_t>(info.st_mode & 07777), info.st_uid};
  if (S_ISDIR(info.st_mode)) entry.kind = "folder";
  if (S_ISFIFO(info.st_mode)) entry.kind = "fifo";
  if (S_ISSOCK(info.st_mode)) entry.kind = "socket";
  if (S_ISREG(info.st_mode)) {
    entry.kind = "file";
    entry.bytes = testsupport::ReadFileText(path).value_or("<unreadable>");
  }
  return entry;
}

// Every entry below `top`, by its path relative to it.
inline std::map<std::string, seenEntry> seeAll(const fs::path& top) {
  std::map<std::string, seenEntry> seen;
  for (const auto& entry : fs::recursive_directory_iterator(top))
    seen[fs::relative(entry.path(), top).string()] = see(entry.path());
  return seen;
}

// Sets or clears an inode flag (chattr's +i, +a) of a file or folder.
inline void setFlag(const fs::path& path, int flag, bool on) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  int flags = 0;
  if (!fd || ::ioctl(fd.Get(), FS_IOC_GETFLAGS, &flags) != 0) return;
  flags = on ? (flags | flag) : (flags & ~flag);
  (void)::ioctl(fd.Get(), FS_IOC_SETFLAGS, &flags);
}

inline bool hasFlag(const fs::path& path, int flag) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  int flags = 0;
  return fd && ::ioctl(fd.Get(), FS_IOC_GETFLAGS, &flags) == 0 && (flags & flag) != 0;
}

inline mcpserve::workspaceSkillSource skill(const std::string& id, nlohmann::json files) {
  return {id, id, "about " + id, std::move(files)};
}

// The Skill s0 with "ref" a file, or a folder holding "a.md".
inline const std::vector<mcpserve::workspaceSkillSource> kRefAsAFile = {
    skill("s0", nlohmann::json::array({{{"path", "SKILL.md"}, {"content", "# s0"}},
                                       {{"path", "ref"}, {"content", "ref as a file"}}}))};
inline const std::vector<mcpserve::workspaceSkillSource> kRefAsAFolder = {
    skill("s0", nlohmann::json::array({{{"path", "SKILL.md"}, {"content", "# s0"}},
                                       {{"path", "ref/a.md"}, {"content", "a below ref"}}}))};

// What the user does between a synchronisation that did not finish and the next one: a file
// edited or made with its text, and what a restore names for it (the folder the user made
// for it, when they made one: a restore names it, or a folder above it that the user made
// too, for all that lies below).
struct laterWork {
  const char* path;
  const char* text;
  const char* named;
};
inline constexpr laterWork kLaterWork[] = {
    {".cursor/rules/team.mdc", "team rules, edited since\n", ".cursor/rules/team.mdc"},
    {".claude/skills/quorbel/own/SKILL.md", "# own, edited since",
     ".claude/skills/quorbel/own/SKILL.md"},
    {".cursor/rules/new.mdc", "new rules", ".cursor/rules/new.mdc"},
    {"plugins/mine2/plugin.json", "{\"name\": \"mine2\"}", "plugins/mine2"},
    // .opencode/skills did not exist when the backups were taken.
    {".opencode/skills/mine/SKILL.md", "# mine", ".opencode/skills/mine"},
};

// The name of a synchronisation's list of changes in its backup folder.
inline constexpr std::string_view kChangeListName = "changes";

// The last line of the list of changes at `list`, without its newline; nullopt when the
// list ends in a line cut short.
inline std::optional<std::string> lastListedLine(const fs::path& list) {
  std::string lines = testsupport::ReadFileText(list).value_or("");
  if (!lines.ends_with('\n')) return std::nullopt;
  std::size_t start = lines.rfind('\n', lines.size() - 2);
  start = start == std::string::npos ? 0 : start + 1;
  return lines.substr(start, lines.size() - 1 - start);
}

// Where a synchronisation is killed, each time just before the change is made: at each
// change in `folders` (an entry made, removed, moved in or out, written or given other
// bits), at each entry moved into place or removed in `placedIn` (where a file written
// through a temporary one matters only once it replaces the old, so that kills while the
// temporary file is written would only repeat the kill before it), and, when
// `changeListsIn` names the temporary folder its backups are taken in, at each line it adds
// to its list of changes there (written, before the change it names is made); of those,
// when `listedBelow` is not empty, only at the lines naming an entry below one of its
// folders.
struct killPoints {
  std::vector<fs::path> folders;
  std::vector<fs::path> placedIn{};
  std::optional<fs::path> changeListsIn{};
  std::vector<fs::path> listedBelow{};

  // The filter that holds a synchronisation before each call that may be one of them.
  std::vector<sock_filter> filter() const {
    std::vector<long> calls = kPlacingCalls;
    if (!folders.empty())
      calls.insert(calls.end(), kMakingCalls.begin(), kMakingCalls.end());
    else if (changeListsIn)
      calls.push_back(SYS_fdatasync);
    return holdingFilter(calls, /*opensThatMake=*/!folders.empty());
  }

  // Whether `change` is one of them.
  bool has(const heldChange& change) const {
    auto among = [](const std::vector<fs::path>& these, const fs::path& folder) {
      return std::find(these.begin(), these.end(), folder) != these.end();
    };
    bool placing =
        std::find(kPlacingCalls.begin(), kPlacingCalls.end(), change.call) != kPlacingCalls.end();
    for (const fs::path& entry : change.entries)
      if (among(folders, entry.parent_path()) || (placing && among(placedIn, entry.parent_path())))
        return true;
    return isChangeListLine(change) && namesAWantedEntry(change);
  }

  // Whether `change` flushes a line of a list of changes in `changeListsIn`.
  bool isChangeListLine(const heldChange& change) const {
    if (!changeListsIn || change.call != SYS_fdatasync || change.entries.empty()) return false;
    const fs::path& list = change.entries.front();
    return list.filename() == kChangeListName && list.parent_path().parent_path() == *changeListsIn;
  }

  // Whether the line a list of changes holds last names an entry below one of
  // `listedBelow`, or any entry when that is empty. A line cut short names none.
  bool namesAWantedEntry(const heldChange& change) const {
    if (listedBelow.empty()) return true;
    std::optional<std::string> line = lastListedLine(change.entries.front());
    nlohmann::json parsed =
        nlohmann::json::parse(line.value_or(""), nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object() || !parsed.contains("path") || !parsed["path"].is_string())
      return false;
    fs::path named = parsed["path"].get<std::string>();
    return std::any_of(listedBelow.begin(), listedBelow.end(), [&](const fs::path& folder) {
      auto [folderEnd, namedAt] =
          std::mismatch(folder.begin(), folder.end(), named.begin(), named.end());
      return folderEnd == folder.end() && namedAt != named.end();
    });
  }

  // What `change` is, for failure messages: the call and its entries and, for a line of a
  // list of changes, which line it is and what it says.
  std::string describe(const heldChange& change) const {
    std::string text = callName(change.call);
    for (const fs::path& entry : change.entries) text += " " + entry.string();
    if (!isChangeListLine(change)) return text;
    std::optional<std::string> line = lastListedLine(change.entries.front());
    if (!line) return text + ": the list holds a line cut short";
    std::string lines = testsupport::ReadFileText(change.entries.front()).value_or("");
    return text + ": line " + std::to_string(std::count(lines.begin(), lines.end(), '\n')) + ", " +
           *line;
  }
};

// Runs `body` in a child as the user, held before each change it makes, and kills it just
// before the `nth` point `where` names. Gives that point (killPoints::describe); nullopt
// when the child ended first, having passed fewer points.
inline std::optional<std::string> runKilledAt(int nth, const killPoints& where,
                                              const std::function<void()>& body) {
  int sockets[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
    ADD_FAILURE() << "socketpair: " << std::strerror(errno);
    return std::nullopt;
  }
  base::UniqueFd ours(sockets[0]);
  base::UniqueFd theirs(sockets[1]);
  std::vector<sock_filter> filter = where.filter();
  pid_t child = testsupport::StartUnprivileged([&] {
    if (!holdCalls(theirs.Get(), filter)) return false;
    body();
    return true;
  });
  theirs.Reset();
  EXPECT_GT(child, 0) << "fork: " << std::strerror(errno);
  if (child <= 0) return std::nullopt;
  std::optional<std::string> killedAt;
  std::optional<heldChild> held = heldChild::Receive(ours.Get(), child);
  EXPECT_TRUE(held) << "the child could not be held before its changes (seccomp)";
  int seen = 0;
  while (held && !killedAt) {
    std::optional<heldChange> change = held->next();
    if (!change) break;
    if (where.has(*change) && ++seen == nth && ::kill(child, SIGKILL) == 0)
      killedAt = where.describe(*change);
    else
      held->letGo();
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!killedAt) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  return killedAt;
}

class WorkspaceSyncObstacleTest : public testing::Test {
 protected:
  void SetUp() override {
    env_.Set("HOME", (top() / "home").string())
        .Set("QUORBEL_CACHE_HOME", (top() / "home/cache").string())
        .Set("QUORBEL_PROFILE", std::nullopt)
        .Set("QUORBEL_RUNTIME_KEY", std::nullopt)
        .Set("TMPDIR", backups().string());
    makeWorkspace();
  }
  void TearDown() override {
    if (fs::exists(immutable_)) setFlag(immutable_, FS_IMMUTABLE_FL, false);
    if (fs::exists(appendOnly_)) setFlag(appendOnly_, FS_APPEND_FL, false);
  }
  // The user's files as the test starts with them, and an empty temporary and runtime folder.
  void makeWorkspace() {
    for (const fs::path& folder : {work(), backups(), fs::path(layout().runtimeRoot())}) {
      fs::remove_all(folder);
      fs::create_directories(folder);
    }
    for (const auto& [path, text] : kOwn) {
      fs::create_directories((work() / path).parent_path());
      testsupport::WriteFileText(work() / path, text);
    }
    fs::permissions(work() / ".cursor/rules/sub/a.mdc",
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // The roots exist, so that a read-only .cursor still lets the backups be taken.
    fs::create_directories(work() / ".cursor/skills/quorbel");
    testsupport::GiveToUnprivileged(top());
  }

  fs::path top() const { return fs::canonical(top_.path()); }
  fs::path work() const { return top() / "work"; }
  fs::path backups() const { return top() / "tmp"; }
  fs::path rules() const { return work() / ".cursor/rules"; }
  mcpserve::RuntimeLayout layout() const {
    return mcpserve::RuntimeLayout::FromEnvironment(work().string());
  }
  std::string record() const { return layout().runtimeRoot() + "/.workspace-sync-backup.json"; }

  // Runs `body` as the unprivileged user and gives the text it wrote as its answer.
  std::string runAsUser(const std::function<std::string()>& body) {
    fs::path answer = top() / "answer";
    fs::remove(answer);
    bool ran = testsupport::RunsUnprivileged([&] {
      testsupport::WriteFileText(answer, body());
      return true;
    });
    EXPECT_TRUE(ran);
    return testsupport::ReadFileText(answer).value_or("<no answer>");
  }
  static std::string syncAnswer(const mcpserve::RuntimeLayout& layout,
                                const std::vector<mcpserve::workspaceSkillSource>& sources) {
    auto synced = mcpserve::syncWorkspaceProjectLocal(base::Context::Background(), layout, sources);
    if (!synced) return synced.error().message();
    return synced->empty() ? "ok" : "ok\n" + *synced;
  }
  // The synchronisation as the user: "ok" (with what it had to say on the lines after it)
  // or its failure.
  std::string sync(const std::vector<mcpserve::workspaceSkillSource>& sources) {
    mcpserve::RuntimeLayout layout = this->layout();
    return runAsUser([&] { return syncAnswer(layout, sources); });
  }
  // Starts `sources`' synchronisation in a child as the user and kills it just before the
  // nth point `where` names, for nth = 1, 1 + stride, ..., until one ends before its kill or
  // a check fails fatally: `beforeEach` runs before each start, `afterKill` after each kill
  // and after the run that ended on its own, its failures naming the point. Gives the last
  // nth.
  int killAtEachChange(
      const std::vector<mcpserve::workspaceSkillSource>& sources, const killPoints& where,
      int stride, const std::function<void()>& afterKill,
      const std::function<void()>& beforeEach = [] {}) {
    constexpr int kMostChanges = 400;
    mcpserve::RuntimeLayout layout = this->layout();
    int nth = 1;
    for (; nth < kMostChanges; nth += stride) {
      SCOPED_TRACE("kill point " + std::to_string(nth));
      beforeEach();
      std::optional<std::string> killedAt =
          runKilledAt(nth, where, [&] { (void)syncAnswer(layout, sources); });
      SCOPED_TRACE(killedAt ? "killed before " + *killedAt
                            : "not killed: the synchronization passed fewer points");
      afterKill();
      if (HasFatalFailure() || !killedAt) break;
    }
    EXPECT_LT(nth, kMostChanges) << "a synchronization makes fewer changes than that";
    return nth;
  }
  // Every entry seen in `before` is still exactly as it was.
  void expectUnchanged(const std::map<std::string, seenEntry>& before) {
    for (const auto& [path, entry] : before) EXPECT_EQ(see(work() / path), entry) << path;
  }
  void expectNoBackupsLeft() {
    EXPECT_TRUE(testsupport::DirEntries(backups()).empty()) << "no backups are left behind";
    EXPECT_FALSE(fs::exists(record())) << "no record is left behind";
  }

  static constexpr std::pair<const char*, const char*> kOwn[] = {
      {".cursor/rules/team.mdc", "team rules\n"},
      {".cursor/rules/sub/a.mdc", "sub rules"},
      {".claude/skills/quorbel/own/SKILL.md", "# own"},
      {"plugins/mine/plugin.json", "{}"}};

  // Does kLaterWork as the user, and gives every entry of the user's as it then is.
  std::map<std::string, seenEntry> workAsTheUser() {
    runAsUser([&] {
      for (const laterWork& later : kLaterWork) {
        fs::create_directories((work() / later.path).parent_path());
        testsupport::WriteFileText(work() / later.path, later.text);
      }
      return std::string();
    });
    std::map<std::string, seenEntry> theirs;
    for (const auto& [path, text] : kOwn) theirs[path] = see(work() / path);
    for (const laterWork& later : kLaterWork) {
      theirs[later.path] = see(work() / later.path);
      theirs[later.named] = see(work() / later.named);
    }
    return theirs;
  }
  // The answer names every entry of kLaterWork as kept, or a folder above it that holds it.
  void expectLaterWorkNamed(const std::string& answer) {
    for (const laterWork& later : kLaterWork) {
      bool named = false;
      for (fs::path kept = work() / later.named; kept != work() && !named;
           kept = kept.parent_path())
        for (const char* after : {", ", "; "})
          named = named || answer.find(kept.string() + after) != std::string::npos;
      EXPECT_TRUE(named) << later.path << " in " << answer;
    }
  }
  // The backups of what the answer says was kept stay for the user, with the originals, and
  // the record set aside names them.
  void expectBackupsKeptForTheUser(const std::string& answer) {
    std::size_t stay = answer.find("their backups stay in ");
    std::size_t named = answer.find(", named by ", stay);
    ASSERT_NE(named, std::string::npos) << answer;
    stay += std::string("their backups stay in ").size();
    std::string root = answer.substr(stay, named - stay);
    std::string aside = answer.substr(named + std::string(", named by ").size());
    aside = aside.substr(0, aside.find('\n'));
    EXPECT_EQ(testsupport::ReadFileText(root + "/0/own/SKILL.md"), "# own");
    EXPECT_EQ(testsupport::ReadFileText(root + "/9/team.mdc"), "team rules\n");
    EXPECT_NE(testsupport::ReadFileText(aside).value_or("").find(root), std::string::npos) << aside;
  }

  testsupport::ScopedEnv env_;
  testsupport::TempDir top_;
  fs::path immutable_;   // The file made immutable, given back in TearDown.
  fs::path appendOnly_;  // The folder made append-only, given back in TearDown.
};

}  // namespace mcpservetest
