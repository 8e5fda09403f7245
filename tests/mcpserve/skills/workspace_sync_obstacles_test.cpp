// The project-local synchronisation as a normal user whose synced folders hold what it
// cannot remove or copy (another user's folder, an immutable file, a read-only parent, a
// named pipe, a socket), a name that is not UTF-8 or its own temporary folder, or that is
// killed at any step: the user's files come out byte-exact every time. Permission bits
// bind only an unprivileged user, so each synchronisation runs in a child process that
// dropped to one.
#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/concurrency/context.h"
#include "base/system/fd.h"
#include "mcpserve/runtime/project_settings.h"
#include "mcpserve/runtime/runtime_layout.h"
#include "mcpserve/skills/workspace_sync.h"
#include "mcpserve/skills/workspace_sync_backup.h"
#include "mcpserve/skills/workspace_sync_project_local.h"
#include "support/files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"
#include "sync_changes.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// One entry as the user sees it: what it is, its bytes, permission bits and owner.
struct seenEntry {
  std::string kind;
  std::string bytes;
  mode_t mode = 0;
  uid_t owner = 0;
  bool operator==(const seenEntry&) const = default;
};

std::ostream& operator<<(std::ostream& out, const seenEntry& entry) {
  return out << entry.kind << " " << std::oct << entry.mode << std::dec << " uid " << entry.owner
             << " \"" << entry.bytes << "\"";
}

seenEntry see(const fs::path& path) {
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
std::map<std::string, seenEntry> seeAll(const fs::path& top) {
  std::map<std::string, seenEntry> seen;
  for (const auto& entry : fs::recursive_directory_iterator(top))
    seen[fs::relative(entry.path(), top).string()] = see(entry.path());
  return seen;
}

// Sets or clears an inode flag (chattr's +i, +a) of a file or folder.
void setFlag(const fs::path& path, int flag, bool on) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  int flags = 0;
  if (!fd || ::ioctl(fd.Get(), FS_IOC_GETFLAGS, &flags) != 0) return;
  flags = on ? (flags | flag) : (flags & ~flag);
  (void)::ioctl(fd.Get(), FS_IOC_SETFLAGS, &flags);
}

bool hasFlag(const fs::path& path, int flag) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  int flags = 0;
  return fd && ::ioctl(fd.Get(), FS_IOC_GETFLAGS, &flags) == 0 && (flags & flag) != 0;
}

mcpserve::workspaceSkillSource skill(const std::string& id, json files) {
  return {id, id, "about " + id, std::move(files)};
}

// A Skill holding both the file "a" and the file "a/b": written into the first target's
// root, then failing.
const std::vector<mcpserve::workspaceSkillSource> kFailing = {
    skill("bad", json::array({{{"path", "SKILL.md"}, {"content", "# bad"}},
                              {{"path", "a"}, {"content", "a file"}},
                              {{"path", "a/b"}, {"content", "below a file"}}}))};
const std::vector<mcpserve::workspaceSkillSource> kGood = {
    skill("k1", json::array({{{"path", "SKILL.md"}, {"content", "# one"}}}))};
// The good Skill written into every target's root, then the failing one.
const std::vector<mcpserve::workspaceSkillSource> kGoodThenFailing = {kGood[0], kFailing[0]};

// What the user does between a synchronisation that did not finish and the next one: a file
// edited or made with its text, and what a restore names for it (the folder the user made
// for it, when they made one: a restore names it, or a folder above it that the user made
// too, for all that lies below).
struct laterWork {
  const char* path;
  const char* text;
  const char* named;
};
constexpr laterWork kLaterWork[] = {
    {".cursor/rules/team.mdc", "team rules, edited since\n", ".cursor/rules/team.mdc"},
    {".claude/skills/quorbel/own/SKILL.md", "# own, edited since",
     ".claude/skills/quorbel/own/SKILL.md"},
    {".cursor/rules/new.mdc", "new rules", ".cursor/rules/new.mdc"},
    {"plugins/mine2/plugin.json", "{\"name\": \"mine2\"}", "plugins/mine2"},
    // .opencode/skills did not exist when the backups were taken.
    {".opencode/skills/mine/SKILL.md", "# mine", ".opencode/skills/mine"},
};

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
  // Starts `sources`' synchronisation in a child as the user and kills it at the nth change
  // seen in `watched`, for nth = 1, 1 + stride, ..., until one ends before its kill or a check
  // fails fatally: `beforeEach` runs before each start, `afterKill` after each kill. Gives the
  // last nth.
  int killAtEachChange(
      const std::vector<mcpserve::workspaceSkillSource>& sources,
      const std::vector<fs::path>& watched, int stride, const std::function<void()>& afterKill,
      const std::function<void()>& beforeEach = [] {});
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

// Where a row places its obstacle: the user's rules folder, the file it makes immutable
// (given back when the test ends) and the environment the synchronisations run with.
struct obstacleSite {
  fs::path rules;
  fs::path& immutable;
  testsupport::ScopedEnv& env;
};

// What stands in the user's synced folders; each row places it as root and says why it
// cannot run here, when it cannot.
struct ObstacleCase {
  const char* name;
  std::function<std::optional<std::string>(obstacleSite& site)> place;
  // Unset when the failing synchronisation is rolled back cleanly; otherwise what every
  // synchronisation is refused with, before any change, after "blocked: ".
  std::function<std::string(const fs::path& rules)> refusal;
};

void PrintTo(const ObstacleCase& row, std::ostream* out) { *out << row.name; }

void placeSocket(const fs::path& path) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.string().size(), sizeof(address.sun_path));
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0)
      << std::strerror(errno);
  testsupport::GiveToUnprivileged(path);
}

const ObstacleCase kObstacleCases[] = {
    {"RootOwnedFolder",
     [](obstacleSite& site) -> std::optional<std::string> {
       const fs::path& rules = site.rules;
       if (::geteuid() != 0) return "placing another user's folder needs root";
       // Left by a container that ran as root; the user can read it but not change it.
       fs::create_directories(rules / "zz-gen");
       testsupport::WriteFileText(rules / "zz-gen/gen.mdc", "generated");
       fs::permissions(rules / "zz-gen/gen.mdc", fs::perms::owner_read | fs::perms::owner_write |
                                                     fs::perms::group_read |
                                                     fs::perms::others_read);
       fs::permissions(rules / "zz-gen", fs::perms::owner_all | fs::perms::group_read |
                                             fs::perms::group_exec | fs::perms::others_read |
                                             fs::perms::others_exec);
       return std::nullopt;
     },
     nullptr},
    {"ImmutableFile",
     [](obstacleSite& site) -> std::optional<std::string> {
       const fs::path& rules = site.rules;
       fs::path& immutable = site.immutable;
       if (::geteuid() != 0) return "setting the immutable flag needs root";
       immutable = rules / "locked.mdc";
       testsupport::WriteFileText(immutable, "locked rules");
       testsupport::GiveToUnprivileged(immutable);
       setFlag(immutable, FS_IMMUTABLE_FL, true);
       if (!hasFlag(immutable, FS_IMMUTABLE_FL))
         return "the file system here does not take the immutable flag (chattr +i)";
       return std::nullopt;
     },
     nullptr},
    {"ReadOnlyParent",
     [](obstacleSite& site) -> std::optional<std::string> {
       const fs::path& rules = site.rules;
       fs::permissions(rules.parent_path(), fs::perms::owner_read | fs::perms::owner_exec |
                                                fs::perms::group_read | fs::perms::group_exec |
                                                fs::perms::others_read | fs::perms::others_exec);
       return std::nullopt;
     },
     nullptr},
    {"NamedPipe",
     [](obstacleSite& site) -> std::optional<std::string> {
       const fs::path& rules = site.rules;
       EXPECT_EQ(::mkfifo((rules / "pipe").c_str(), 0600), 0) << std::strerror(errno);
       testsupport::GiveToUnprivileged(rules / "pipe");
       return std::nullopt;
     },
     [](const fs::path& rules) {
       return "refusing to copy named pipe during workspace transaction: " +
              (rules / "pipe").string();
     }},
    {"Socket",
     [](obstacleSite& site) -> std::optional<std::string> {
       const fs::path& rules = site.rules;
       placeSocket(rules / "agent.sock");
       return std::nullopt;
     },
     [](const fs::path& rules) {
       return "refusing to copy socket during workspace transaction: " +
              (rules / "agent.sock").string();
     }},
    {"NameNotUTF8",
     [](obstacleSite& site) -> std::optional<std::string> {
       // Latin-1 "café": a name the file system takes that is not UTF-8.
       testsupport::WriteFileText(site.rules / "caf\xe9.mdc", "latin-1 rules");
       testsupport::GiveToUnprivileged(site.rules / "caf\xe9.mdc");
       return std::nullopt;
     },
     nullptr},
    {"TemporaryFolderInside",
     [](obstacleSite& site) -> std::optional<std::string> {
       fs::create_directories(site.rules / "tmp");
       testsupport::GiveToUnprivileged(site.rules / "tmp");
       site.env.Set("TMPDIR", (site.rules / "tmp").string());
       return std::nullopt;
     },
     [](const fs::path& rules) {
       return "the temporary folder " + (rules / "tmp").string() + " lies inside " +
              rules.string() +
              ", which the synchronization backs up; set TMPDIR to a folder "
              "outside it";
     }},
};

class WorkspaceSyncObstacleTableTest : public WorkspaceSyncObstacleTest,
                                       public testing::WithParamInterface<ObstacleCase> {};

// A failed synchronisation puts back what it changed without removing what it did not,
// so the user's files and the obstacle come out as they were; a synced folder holding
// what cannot be backed up is refused before anything changes, naming it.
TEST_P(WorkspaceSyncObstacleTableTest, TheUsersFilesComeOutByteExact) {
  const ObstacleCase& c = GetParam();
  obstacleSite site{rules(), immutable_, env_};
  if (std::optional<std::string> cannot = c.place(site)) GTEST_SKIP() << *cannot;
  std::map<std::string, seenEntry> before = seeAll(work());

  std::string failed = sync(kFailing);
  if (c.refusal) {
    EXPECT_EQ(failed, "workspace Skill synchronization blocked: " + c.refusal(rules()));
  } else {
    EXPECT_TRUE(failed.starts_with("workspace Skill synchronization failed: ")) << failed;
    EXPECT_EQ(failed.find("rollback failed"), std::string::npos) << failed;
  }
  expectUnchanged(before);
  EXPECT_FALSE(fs::exists(work() / ".claude/skills/quorbel/bad")) << "the failed Skill is gone";
  expectNoBackupsLeft();

  std::string next = sync(kGood);
  EXPECT_EQ(next, c.refusal ? failed : "ok");
  expectUnchanged(before);
  EXPECT_EQ(fs::exists(work() / ".claude/skills/quorbel/k1/SKILL.md"), !c.refusal);
  expectNoBackupsLeft();
}

// The paths the project-local synchronisation backs up, in its order.
std::vector<std::string> syncedPaths(const mcpserve::RuntimeLayout& layout) {
  std::vector<std::string> paths;
  for (std::string_view target : mcpserve::kWorkspaceSyncTargets)
    paths.push_back(layout.skillRoot(target, /*projectLocal=*/true));
  for (const char* path : {"plugins", ".agents/plugins", ".cursor/rules"})
    paths.push_back(layout.workDir() + "/" + path);
  paths.push_back(mcpserve::projectSettingsPath(layout.workDir(), mcpserve::ProjectLocal::Yes));
  return paths;
}

// A restore that meets what it cannot change keeps the backups and says so, and the next
// synchronisation puts everything back once the obstacle is gone.
TEST_F(WorkspaceSyncObstacleTest, TheNextSyncRestoresOnceTheObstacleIsGone) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving the rules folder to another user needs root";
  std::map<std::string, seenEntry> before = seeAll(work());
  mcpserve::RuntimeLayout layout = this->layout();
  std::string record = this->record();
  // A synchronisation killed after it changed the rules, leaving its backups.
  std::string root = runAsUser([&] {
    auto killed = mcpserve::workspaceSyncTransaction::Begin(base::Context::Background(),
                                                            syncedPaths(layout), record);
    if (!killed) return "Begin: " + killed.error().message();
    mcpservetest::AsTheSync(*killed, [&] {
      mcpservetest::SyncWrite(rules() / "team.mdc", "half-written");
      mcpservetest::SyncWrite(rules() / "quorbel-skills.mdc", "half-written");
      mcpservetest::SyncWrite(work() / "plugins/mine/plugin.json", "half-written");
    });
    std::string backups = killed->root();
    killed->keep();
    return backups;
  });
  ASSERT_TRUE(root.starts_with(backups().string())) << root;
  // A container takes the rules folder meanwhile.
  ASSERT_EQ(::chown(rules().c_str(), 0, 0), 0);

  std::string blocked = sync(kGood);
  EXPECT_TRUE(
      blocked.starts_with("workspace Skill synchronization blocked: restore an "
                          "interrupted synchronization: "))
      << blocked;
  EXPECT_NE(blocked.find(rules().string() + "/team.mdc was not restored: "), std::string::npos)
      << blocked;
  EXPECT_TRUE(blocked.ends_with("; its backups stay in " + root +
                                " and the next synchronization restores them first"))
      << blocked;
  EXPECT_EQ(testsupport::ReadFileText(rules() / "team.mdc"), "half-written") << "nothing lost";
  EXPECT_EQ(testsupport::ReadFileText(work() / "plugins/mine/plugin.json"), "{}")
      << "every other path is put back meanwhile";
  EXPECT_TRUE(fs::exists(root));
  EXPECT_TRUE(fs::exists(record));

  testsupport::GiveToUnprivileged(rules());
  EXPECT_EQ(sync(kGood), "ok");
  expectUnchanged(before);
  EXPECT_EQ(testsupport::ReadFileText(rules() / "quorbel-skills.mdc").value_or("").find("half"),
            std::string::npos)
      << "what the killed synchronization wrote is gone";
  expectNoBackupsLeft();
}

// A rollback that cannot finish (an append-only Skill root keeps the Skill written into it)
// keeps its backups for the next synchronisation, and the user works on meanwhile: the
// next one undoes only what the failed one wrote, with the obstacle still there and once
// it is gone, keeps every entry of the user's byte for byte, and names them.
TEST_F(WorkspaceSyncObstacleTest, TheUsersLaterWorkOutlastsAnUnfinishedRollback) {
  if (::geteuid() != 0) GTEST_SKIP() << "setting the append-only flag (chattr +a) needs root";
  fs::path devin = layout().skillRoot("devin", /*projectLocal=*/true);
  fs::create_directories(devin);
  testsupport::GiveToUnprivileged(work());
  appendOnly_ = devin;
  setFlag(devin, FS_APPEND_FL, true);
  if (!hasFlag(devin, FS_APPEND_FL))
    GTEST_SKIP() << "the file system here does not take the append-only flag (chattr +a)";

  std::string failed = sync(kGoodThenFailing);
  EXPECT_TRUE(failed.starts_with("workspace Skill synchronization failed: ")) << failed;
  EXPECT_NE(failed.find("(rollback failed: not every backed-up path could be put back: " +
                        (devin / "k1").string() + " was not restored: "),
            std::string::npos)
      << failed;
  std::map<std::string, seenEntry> theirs = workAsTheUser();

  std::string blocked = sync(kGood);
  EXPECT_TRUE(
      blocked.starts_with("workspace Skill synchronization blocked: restore an interrupted "
                          "synchronization: not every backed-up path could be put back: " +
                          (devin / "k1").string() + " was not restored: "))
      << blocked;
  expectLaterWorkNamed(blocked);
  expectUnchanged(theirs);
  EXPECT_FALSE(fs::exists(work() / ".claude/skills/quorbel/k1")) << "the rest is undone";

  setFlag(devin, FS_APPEND_FL, false);
  std::string synced = sync(kGood);
  EXPECT_TRUE(
      synced.starts_with("ok\n[quorbel] warning: an interrupted synchronization was "
                         "undone, and kept as changed since the backups were taken: "))
      << synced;
  expectLaterWorkNamed(synced);
  expectUnchanged(theirs);
  expectBackupsKeptForTheUser(synced);
  EXPECT_TRUE(fs::exists(work() / ".claude/skills/quorbel/k1/SKILL.md"));
  EXPECT_FALSE(fs::exists(record()));
}

// Waits for the child, killing it with SIGKILL at the `nth` change seen in `watched`.
// True when the kill came before the child ended on its own.
bool killAtChange(pid_t child, int nth, const std::vector<fs::path>& watched) {
  base::UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  for (const fs::path& folder : watched)
    (void)::inotify_add_watch(
        watch.Get(), folder.c_str(),
        IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ATTRIB);
  base::UniqueFd ended(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
  int seen = 0;
  bool killed = false;
  alignas(inotify_event) char buffer[4096];
  while (!killed) {
    pollfd ready[2] = {{.fd = watch.Get(), .events = POLLIN, .revents = 0},
                       {.fd = ended.Get(), .events = POLLIN, .revents = 0}};
    if (::poll(ready, 2, -1) < 0 && errno == EINTR) continue;
    ssize_t got = ::read(watch.Get(), buffer, sizeof(buffer));
    for (ssize_t at = 0; at < got && !killed;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (++seen == nth) killed = ::kill(child, SIGKILL) == 0;
    }
    if (got <= 0 && ready[1].revents != 0) break;
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return killed && WIFSIGNALED(status);
}

int WorkspaceSyncObstacleTest::killAtEachChange(
    const std::vector<mcpserve::workspaceSkillSource>& sources,
    const std::vector<fs::path>& watched, int stride, const std::function<void()>& afterKill,
    const std::function<void()>& beforeEach) {
  constexpr int kMostChanges = 400;
  mcpserve::RuntimeLayout layout = this->layout();
  int nth = 1;
  for (; nth < kMostChanges; nth += stride) {
    SCOPED_TRACE("killed at change " + std::to_string(nth));
    beforeEach();
    pid_t child = testsupport::StartUnprivileged([&] {
      (void)syncAnswer(layout, sources);
      return true;
    });
    EXPECT_GT(child, 0);
    if (child <= 0) break;
    bool killed = killAtChange(child, nth, watched);
    afterKill();
    if (HasFatalFailure() || !killed) break;
  }
  EXPECT_LT(nth, kMostChanges) << "a synchronization makes fewer changes than that";
  return nth;
}

// Killed at any change it makes (while backing up, writing, restoring or removing its
// backups), a failing synchronisation leaves what the next one puts back: the user's
// files, another user's folder and a name that is not UTF-8 among them, are byte-exact
// after every kill.
TEST_F(WorkspaceSyncObstacleTest, AKillAtAnyStepLosesNothing) {
  obstacleSite site{rules(), immutable_, env_};
  for (const ObstacleCase& c : kObstacleCases) {
    if (std::string_view(c.name) != "RootOwnedFolder" && std::string_view(c.name) != "NameNotUTF8")
      continue;
    if (std::optional<std::string> cannot = c.place(site)) GTEST_SKIP() << *cannot;
  }
  std::map<std::string, seenEntry> before = seeAll(work());
  const std::vector<fs::path> watched = {backups(), layout().runtimeRoot(), rules(),
                                         rules() / "sub", work() / ".claude/skills/quorbel"};
  int nth = killAtEachChange(kFailing, watched, /*stride=*/1, [&] {
    ASSERT_EQ(sync(kGood), "ok");
    expectUnchanged(before);
    EXPECT_FALSE(fs::exists(record()));
    // A kill between the backup folder's making and its record leaves it empty and named
    // nowhere; nothing of the user's is ever in a folder no record names.
    for (const std::string& left : testsupport::DirEntries(backups()))
      EXPECT_TRUE(testsupport::DirEntries(backups() / left).empty()) << left;
  });
  EXPECT_GT(nth, 10) << "kills came at many steps";
}

// The Skill s0 with "ref" a file, or a folder holding "a.md".
const std::vector<mcpserve::workspaceSkillSource> kRefAsAFile = {
    skill("s0", json::array({{{"path", "SKILL.md"}, {"content", "# s0"}},
                             {{"path", "ref"}, {"content", "ref as a file"}}}))};
const std::vector<mcpserve::workspaceSkillSource> kRefAsAFolder = {
    skill("s0", json::array({{{"path", "SKILL.md"}, {"content", "# s0"}},
                             {{"path", "ref/a.md"}, {"content", "a below ref"}}}))};

// Killed at any change it makes while it replaces what an earlier synchronisation wrote
// with an entry of the other kind (taking its backups, removing, writing, recording what it
// wrote, removing its backups), a synchronisation leaves what the next one takes as the
// synchronisations' own: that one puts back or replaces it, names nothing as the user's,
// and the user's files are byte-exact every time.
TEST_F(WorkspaceSyncObstacleTest, AKilledReplacementIsTheSyncsOwnToTheNextSync) {
  ASSERT_EQ(sync(kRefAsAFile), "ok");
  std::map<std::string, seenEntry> before = seeAll(work());
  // Where the first replacement happens and where it is recorded; kills while the backups
  // are taken are AKillAtAnyStepLosesNothing's.
  const std::vector<fs::path> watched = {layout().runtimeRoot(),
                                         work() / ".claude/skills/quorbel/s0"};
  int nth = killAtEachChange(kRefAsAFolder, watched, /*stride=*/1, [&] {
    ASSERT_EQ(sync(kRefAsAFile), "ok");
    expectUnchanged(before);
    EXPECT_FALSE(fs::exists(record()));
  });
  EXPECT_GT(nth, 10) << "kills came at many steps";
}

// Whether the record left at `record` says the work directory may have changed.
bool changesMayHaveBegun(const std::string& record) {
  std::optional<std::string> text = testsupport::ReadFileText(record);
  if (!text) return false;
  json parsed = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  return parsed.is_object() && parsed.value("may_have_changed", false);
}

// Killed at every other change it makes (taking its backups, writing, rolling back,
// removing its backups), a synchronisation leaves what the next one undoes; the user works
// on meanwhile, and the next one keeps every entry of theirs byte for byte and names them
// whenever the killed one may have begun changing the work directory.
TEST_F(WorkspaceSyncObstacleTest, TheUsersLaterWorkOutlastsAKill) {
  const std::vector<fs::path> watched = {backups(), layout().runtimeRoot(), rules(),
                                         work() / ".claude/skills/quorbel", work() / "plugins"};
  int named = 0;
  // AKillAtAnyStepLosesNothing kills at each one; here every other keeps the time in bounds.
  killAtEachChange(
      kGoodThenFailing, watched, /*stride=*/2,
      [&] {
        bool begun = changesMayHaveBegun(record());
        std::map<std::string, seenEntry> theirs = workAsTheUser();

        std::string answer = sync(kGood);
        EXPECT_TRUE(answer.starts_with("ok")) << answer;
        expectUnchanged(theirs);
        if (begun) {
          expectLaterWorkNamed(answer);
          expectBackupsKeptForTheUser(answer);
          ++named;
        }
        EXPECT_FALSE(fs::exists(record()));
      },
      [&] { makeWorkspace(); });
  EXPECT_GT(named, 5) << "kills came at many steps after the backups";
}

INSTANTIATE_TEST_SUITE_P(Table, WorkspaceSyncObstacleTableTest, testing::ValuesIn(kObstacleCases),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
