// The manifest against real process groups started by the test and the real ps.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/processes/child_starts.h"
#include "base/processes/exec.h"
#include "base/processes/exec_children.h"
#include "base/processes/spawn.h"
#include "base/system/fd.h"
#include "cmd/quorbel-worker-next/ownership/native_ownership.h"
#include "cmd/quorbel-worker-next/ownership/process_fingerprint.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "velmorrow/internal/nativeproc/errors.h"
#include "velmorrow/internal/nativeproc/process.h"

namespace {

// A shell leading its own group, with one sleeping child in that group; the shell
// exits when its standard input gets a line. Killed and reaped when the test ends.
class ChildGroup {
 public:
  ChildGroup() {
    base::Result<base::Pipe> pipe = base::MakePipe();
    if (!pipe) return;
    base::SpawnRequest request;
    request.Argv = {"sh", "-c", "sleep 300 & read line"};
    request.Stdin = pipe->Read.Get();
    base::Result<pid_t> pid = base::Spawn(request);
    if (pid) leader_ = *pid;
    input_ = std::move(pipe->Write);
  }
  ChildGroup(const ChildGroup&) = delete;
  ChildGroup& operator=(const ChildGroup&) = delete;
  ~ChildGroup() {
    if (leader_ <= 0) return;
    ::kill(-leader_, SIGKILL);
    if (!reaped_) ::waitpid(leader_, nullptr, 0);
  }

  pid_t Leader() const { return leader_; }
  // Lets the leader exit and reaps it; its sleeping child lives on in the group.
  void EndLeader() {
    (void)!::write(input_.Get(), "\n", 1);
    ::waitpid(leader_, nullptr, 0);
    reaped_ = true;
  }
  void KillGroup() const { ::kill(-leader_, SIGKILL); }

 private:
  pid_t leader_ = -1;
  base::UniqueFd input_;
  bool reaped_ = false;
};

// The owned groups of a fresh look at the process table, which shows its own ps run.
std::vector<cmd::ownedGroup> groupsNow() {
  base::exec::ChildWatch shortCommands;
  base::Result<std::vector<procid::Process>> rows = procid::Processes(base::Context::Background());
  EXPECT_TRUE(rows) << rows.error().message();
  if (!rows) return {};
  return cmd::ownedGroups(*rows, ::getpid(), {}, shortCommands.Children()).Groups;
}

// Repeats a refresh until the manifest satisfies done (processes take a moment to
// start or vanish); the bound only guards against a hang.
bool refreshUntil(cmd::nativeOwnership& ownership,
                  const std::function<bool(const std::string&)>& done) {
  for (int i = 0; i < 200; ++i) {
    if (ownership.refresh(base::Context::Background(), false)) return false;
    std::string text = testsupport::ReadFileText(ownership.Path()).value_or("");
    if (done(text)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

int countOf(const std::string& text, const std::string& needle) {
  int count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++count;
  return count;
}

TEST(NativeOwnershipProcessTest, FollowsARealChildGroup) {
  testsupport::TempDir temp;
  ChildGroup child;
  ASSERT_GT(child.Leader(), 0);
  auto started = cmd::startNativeOwnership((temp.path() / "state").string(),
                                           {.Interval = std::chrono::hours(1)});
  ASSERT_TRUE(started) << started.error().message();
  std::shared_ptr<cmd::nativeOwnership> ownership = *started;
  ASSERT_TRUE(ownership);
  EXPECT_EQ(ownership->Path(),
            (temp.path() / "state" / ("native-ownership-" + std::to_string(::getpid()) + ".json"))
                .string());
  const std::string groupKey = "\"group_id\": " + std::to_string(child.Leader());

  // The shell and its sleep, each with the identity ps gives it.
  ASSERT_TRUE(refreshUntil(*ownership, [&](const std::string& text) {
    return text.find(groupKey) != std::string::npos && countOf(text, "\"pid\": ") == 3;
  })) << testsupport::ReadFileText(ownership->Path()).value_or("");
  std::vector<cmd::ownedGroup> groups = groupsNow();
  ASSERT_EQ(groups.size(), 1u);
  ASSERT_EQ(groups[0].Members.size(), 2u);
  std::string text = testsupport::ReadFileText(ownership->Path()).value_or("");
  for (const cmd::ownedMember& member : groups[0].Members) {
    base::Result<std::string> start = procid::StartTime(base::Context::Background(), member.PID);
    ASSERT_TRUE(start) << start.error().message();
    EXPECT_EQ(member.StartTime, *start);
    EXPECT_NE(text.find("\"pid\": " + std::to_string(member.PID) +
                        ",\n          "
                        "\"pid_start_time\": \"" +
                        *start + "\""),
              std::string::npos)
        << text;
  }

  // The leader exits; its recorded sleep keeps the group under the recorded leader.
  child.EndLeader();
  ASSERT_TRUE(refreshUntil(*ownership, [&](const std::string& now) {
    return now.find(groupKey) != std::string::npos && countOf(now, "\"pid\": ") == 2;
  })) << testsupport::ReadFileText(ownership->Path()).value_or("");
  text = testsupport::ReadFileText(ownership->Path()).value_or("");
  EXPECT_NE(text.find("\"pid\": " + std::to_string(child.Leader()) + ","), std::string::npos);
  EXPECT_NE(text.find("\"shutdown_errors\": []"), std::string::npos);

  // Once nothing in the group lives, it is gone.
  child.KillGroup();
  ASSERT_TRUE(refreshUntil(*ownership, [&](const std::string& now) {
    return now.find("\"groups\": []") != std::string::npos;
  })) << testsupport::ReadFileText(ownership->Path()).value_or("");

  ownership->finish();
  text = testsupport::ReadFileText(ownership->Path()).value_or("");
  EXPECT_NE(text.find("\"shutdown_complete\": true"), std::string::npos) << text;
}

// A live group that does nothing costs no ps run: the once-a-second look reads /proc
// and starts ps again only once a member came or went.
TEST(NativeOwnershipProcessTest, AQuietGroupIsFollowedWithoutPs) {
  testsupport::TempDir temp;
  ChildGroup child;
  ASSERT_GT(child.Leader(), 0);
  auto psRuns = std::make_shared<std::atomic<int>>(0);
  auto started = cmd::startNativeOwnership(
      (temp.path() / "state").string(),
      {.Processes =
           [psRuns](const base::Context& ctx) -> base::Result<std::vector<procid::Process>> {
         ++*psRuns;
         return procid::Processes(ctx);
       },
       .Fingerprint = cmd::ownedProcessFingerprint,
       .Interval = std::chrono::hours(1)});
  ASSERT_TRUE(started) << started.error().message();
  std::shared_ptr<cmd::nativeOwnership> ownership = *started;
  const std::string groupKey = "\"group_id\": " + std::to_string(child.Leader());
  ASSERT_TRUE(refreshUntil(*ownership, [&](const std::string& text) {
    return text.find(groupKey) != std::string::npos && countOf(text, "\"pid\": ") == 3;
  })) << testsupport::ReadFileText(ownership->Path()).value_or("");
  // The look after the table that found the members still reads one more table: its
  // fingerprint is the first to cover them.
  ASSERT_FALSE(ownership->refresh(base::Context::Background(), false));

  const int settled = psRuns->load();
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(ownership->refresh(base::Context::Background(), false));
  EXPECT_EQ(psRuns->load(), settled);

  // A member leaves: the next look reads the table and the manifest follows.
  child.EndLeader();
  ASSERT_FALSE(ownership->refresh(base::Context::Background(), false));
  EXPECT_GT(psRuns->load(), settled);
  std::string text = testsupport::ReadFileText(ownership->Path()).value_or("");
  EXPECT_EQ(countOf(text, "\"pid\": "), 2) << text;
  ownership->finish();
}

// The worker's threads are listed for children again only after a start was
// announced; a child's leaving shows through its own identity all the same.
TEST(NativeOwnershipProcessTest, TheWorkersChildrenAreListedAgainAfterAnAnnouncedStart) {
  auto look = cmd::AnnouncedChildrenFingerprint();
  const std::optional<std::string> before = look(::getpid(), {}, {});
  ASSERT_TRUE(before);

  pid_t quiet = ::fork();  // Started without the announcement every start of ours makes.
  if (quiet == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(quiet, 0);
  const std::string quietKey = std::to_string(quiet) + " ";
  EXPECT_EQ(look(::getpid(), {}, {}), before);

  base::AnnounceChildStart();
  const std::optional<std::string> announced = look(::getpid(), {}, {});
  ASSERT_TRUE(announced);
  EXPECT_NE(announced->find(quietKey + "live"), std::string::npos) << *announced;

  ::kill(quiet, SIGKILL);
  ::waitpid(quiet, nullptr, 0);
  const std::optional<std::string> left = look(::getpid(), {}, {});
  ASSERT_TRUE(left);
  EXPECT_NE(left->find(quietKey + "gone"), std::string::npos) << *left;
}

}  // namespace

namespace {

// The manifest file's identity: a rewrite replaces the file, so it changes.
std::pair<ino_t, std::int64_t> fileIdentity(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return {info.st_ino, info.st_mtim.tv_sec * 1000000000 + info.st_mtim.tv_nsec};
}

TEST(NativeOwnershipProcessTest, ShortCommandsAreNoOwnedGroups) {
  testsupport::TempDir temp;
  // A short command that outlives every refresh below and the final record.
  std::string fifo = (temp.path() / "started").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread longCommand([ctx = ctx, fifo] {
    base::exec::Command command;
    command.Argv = {"sh", "-c", "echo go > " + fifo + "; exec sleep 60"};
    (void)base::exec::Run(ctx, command);
  });
  std::ifstream(fifo).ignore();  // Opens once the command does: it is running.

  auto started = cmd::startNativeOwnership((temp.path() / "state").string(),
                                           {.Interval = std::chrono::hours(1)});
  ASSERT_TRUE(started) << started.error().message();
  std::shared_ptr<cmd::nativeOwnership> ownership = *started;
  auto written = fileIdentity(ownership->Path());

  // Short commands come and go while the table is read again and again.
  std::atomic<bool> stop{false};
  std::thread churn([&stop] {
    base::exec::Command command;
    command.Argv = {"true"};
    while (!stop.load()) (void)base::exec::Run(base::Context::Background(), command);
  });
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(ownership->refresh(base::Context::Background(), false).message(), "");
  stop.store(true);
  churn.join();
  EXPECT_EQ(fileIdentity(ownership->Path()), written) << "the manifest was rewritten";
  std::string text = testsupport::ReadFileText(ownership->Path()).value_or("");
  EXPECT_NE(text.find("\"groups\": []"), std::string::npos) << text;

  ownership->finish();
  text = testsupport::ReadFileText(ownership->Path()).value_or("");
  EXPECT_NE(text.find("\"shutdown_complete\": true"), std::string::npos) << text;
  EXPECT_NE(text.find("\"groups\": []"), std::string::npos) << text;
  cancel();
  longCommand.join();
}

}  // namespace

namespace {

namespace nativeproc = velmorrow::internal::nativeproc;

// Everything the process wrote on its standard output, read until its output ends.
std::string outputOf(nativeproc::OwnedProcess& process) {
  std::string out;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  for (;;) {
    base::Result<std::optional<nativeproc::OutputEvent>> event = process.Events()->Recv(ctx);
    if (!event) {
      ADD_FAILURE() << "output did not end: " << event.error().message();
      break;
    }
    if (!*event) break;
    if ((*event)->Stream == std::string("stdout")) out += (*event)->Data;
  }
  cancel();
  return out;
}

// A worker killed right after starting an agent leaves the group listed: the agent's
// first act is to print the manifest, and it already lists the agent's own group.
TEST(NativeOwnershipProcessTest, AGroupIsListedBeforeItsAgentRuns) {
  testsupport::TempDir temp;
  auto tableFails = std::make_shared<std::atomic<bool>>(false);
  auto started = cmd::startNativeOwnership(
      (temp.path() / "state").string(),
      {.Processes =
           [tableFails](const base::Context& ctx) -> base::Result<std::vector<procid::Process>> {
         if (tableFails->load()) return base::Fail(base::New("ps is broken"));
         return procid::Processes(ctx);
       },
       .Interval = std::chrono::hours(1)});
  ASSERT_TRUE(started) << started.error().message();
  std::shared_ptr<cmd::nativeOwnership> ownership = *started;
  nativeproc::StartRequest request;
  request.Argv = {"cat", ownership->Path()};
  base::Result<std::unique_ptr<nativeproc::OwnedProcess>> agent = nativeproc::Start(request);
  ASSERT_TRUE(agent) << agent.error().message();
  std::string seen = outputOf(**agent);
  const int leader = (*agent)->LeaderIdentity().PID;
  EXPECT_NE(seen.find("\"group_id\": " + std::to_string(leader)), std::string::npos) << seen;
  EXPECT_EQ((*agent)->Close().message(), "");

  // A group that cannot be recorded never runs its program.
  tableFails->store(true);
  const std::string marker = (temp.path() / "ran").string();
  request.Argv = {"touch", marker};
  agent = nativeproc::Start(request);
  ASSERT_FALSE(agent);
  EXPECT_TRUE(base::Is(agent.error(), nativeproc::ErrInvalidStart)) << agent.error().message();
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(ownership->Failure().message(), "read process table: ps is broken");
  tableFails->store(false);

  // Once nothing in it lives the group goes; after the final manifest no group is
  // recorded any more.
  ASSERT_TRUE(refreshUntil(*ownership, [](const std::string& now) {
    return now.find("\"groups\": []") != std::string::npos;
  })) << testsupport::ReadFileText(ownership->Path()).value_or("");
  ownership->finish();
  std::string text = testsupport::ReadFileText(ownership->Path()).value_or("");
  EXPECT_NE(text.find("\"shutdown_complete\": true"), std::string::npos) << text;
}

}  // namespace
