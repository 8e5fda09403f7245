// What the crash and soak tests need to kill a worker at a chosen moment and to look at what it
// left: waits on processes that are not awaited through ProcessUnderTest, the
// processes left to this test as a subreaper, descriptors held on state files, the
// journal's lock, a wait for what a journal save writes, and a kill on the creation of
// a journal save's temporary file.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/system/fd.h"
#include "support/files.h"

namespace crashtest {

// Waits, without reaping, until the child `pid` has ended; false when it is not our
// child.
inline bool WaitUntilDead(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0)
    if (errno != EINTR) return false;
  return true;
}

// Waits at most `bound` for the process to end (a guard against a hung test, not a
// timing assertion) without reaping it. True when it ended or was already gone.
inline bool EndsWithin(pid_t pid, std::chrono::milliseconds bound) {
  base::UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!fd) return errno == ESRCH;
  pollfd ready{.fd = fd.Get(), .events = POLLIN, .revents = 0};
  int polled;
  while ((polled = ::poll(&ready, 1, static_cast<int>(bound.count()))) < 0 && errno == EINTR) {
  }
  return polled == 1;
}

// EndsWithin, then reaps the process when it is our child.
inline bool ReapWithin(pid_t pid, std::chrono::milliseconds bound) {
  if (!EndsWithin(pid, bound)) return false;
  siginfo_t info{};
  (void)::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED);
  return true;
}

// The processes whose parent is this test: the workers it started and, since it is a
// subreaper, the agents of a worker that died.
inline std::vector<pid_t> ChildrenOfThisTest() {
  std::vector<pid_t> found;
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(entry.path() / "status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("PPid:", 0) == 0) {
        std::string parent = line.substr(5);
        parent.erase(0, parent.find_first_not_of(" \t"));
        if (parent == self) found.push_back(std::stoi(name));
        break;
      }
  }
  return found;
}

// The parent and the process group of `pid`, from /proc; nullopt once it is gone.
struct processFamily {
  pid_t Parent = 0;
  pid_t Group = 0;
};
inline std::optional<processFamily> FamilyOf(pid_t pid) {
  const std::optional<std::string> text =
      testsupport::ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  const auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text->substr(close + 1));
  char state = 0;
  processFamily family;
  if (!(fields >> state >> family.Parent >> family.Group)) return std::nullopt;
  return family;
}

// Whether `pid` runs under this test: a worker it started, or an agent of one, left to
// it as a subreaper or not.
inline bool DescendsFromThisTest(pid_t pid) {
  const pid_t self = ::getpid();
  for (int depth = 0; depth < 64 && pid > 1; ++depth) {
    const std::optional<processFamily> family = FamilyOf(pid);
    if (!family) return false;
    if (family->Parent == self) return true;
    pid = family->Parent;
  }
  return false;
}

// Kills the process group `id` when one of its members runs under this test. A manifest
// of a worker that ended long ago may name a group that is gone, its number since taken
// by a group that is none of this test's to signal (another test's, or the shell's that
// runs it).
inline void KillGroupOfThisTest(pid_t id) {
  if (id <= 1) return;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    const std::optional<processFamily> family = FamilyOf(pid);
    if (family && family->Group == id && DescendsFromThisTest(pid)) {
      (void)::kill(-id, SIGKILL);
      return;
    }
  }
}

// Waits at most `bound` until none of this test's children still runs `image` (the
// worker's own executable): a child that a dead worker was starting holds copies of
// the worker's descriptors until its exec closes them, so only then do they show
// what the agents kept. A child that ends counts as gone. False when one is left.
inline bool ChildrenLeaveImageWithin(const std::filesystem::path& image,
                                     std::chrono::milliseconds bound) {
  const std::filesystem::path worker = std::filesystem::canonical(image);
  const auto deadline = std::chrono::steady_clock::now() + bound;
  auto runsWorker = [&worker](pid_t pid) {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    return !ec && exe == worker;
  };
  for (;;) {
    bool left = false;
    for (pid_t child : ChildrenOfThisTest()) left = left || runsWorker(child);
    if (!left) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
}

// True when the process has a descriptor open on a file under `folder`.
inline bool HoldsFileUnder(pid_t pid, const std::filesystem::path& folder) {
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::filesystem::path target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target.string().rfind(folder.string(), 0) == 0) return true;
  }
  return false;
}

// The journal's lock files in the state folder ("journal-*.json.lock").
inline std::vector<std::filesystem::path> JournalLocks(const std::filesystem::path& state) {
  std::vector<std::filesystem::path> locks;
  for (const auto& entry : std::filesystem::directory_iterator(state)) {
    const std::string name = entry.path().filename();
    if (name.starts_with("journal-") && name.ends_with(".json.lock")) locks.push_back(entry);
  }
  return locks;
}

// True when nothing holds a journal lock of the state folder: this process takes each
// at once (and lets it go), as a restarted worker must.
inline bool JournalLocksAreFree(const std::filesystem::path& state) {
  for (const std::filesystem::path& lock : JournalLocks(state)) {
    base::UniqueFd fd(::open(lock.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd || ::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) return false;
  }
  return true;
}

// True when a journal save's temporary file (".journal-*.json.tmp-*") is left in the
// state folder.
inline bool JournalSaveLeftOver(const std::filesystem::path& state) {
  for (const auto& entry : std::filesystem::directory_iterator(state)) {
    const std::string name = entry.path().filename();
    if (name.starts_with(".journal-") && name.find(".tmp-") != std::string::npos) return true;
  }
  return false;
}

// Waits at most `bound` (a guard against a hung test, not a timing assertion) until
// `holds()` is true, looking again each time a journal save lands in `folder`: a file
// renamed into it (a whole write) or a file in it written (an append to the tail).
// False when it never held.
inline bool HoldsOnceSavedWithin(const std::filesystem::path& folder,
                                 const std::function<bool()>& holds,
                                 std::chrono::milliseconds bound) {
  base::UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!watch || ::inotify_add_watch(watch.Get(), folder.c_str(), IN_MOVED_TO | IN_MODIFY) < 0) {
    ADD_FAILURE() << "watch " << folder << ": " << std::strerror(errno);
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + bound;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    if (holds()) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{.fd = watch.Get(), .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
    while (::read(watch.Get(), buffer, sizeof(buffer)) > 0) {
    }
  }
}

// Kills a worker with SIGKILL at the `nth` step of its journal saves in the state folder:
// a whole write creating its temporary file (before the rename over the journal or its
// tail) or an append writing to the tail (a line perhaps without its newline yet), the
// moments a torn save would lose or garble the journal. The watch starts before the
// worker does, so its first save is seen; Arm names the worker once it runs.
class JournalSaveKill {
 public:
  JournalSaveKill(const std::filesystem::path& state, int nth) : nth_(nth) {
    watch_ = base::UniqueFd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    int fds[2];
    if (!watch_ || ::inotify_add_watch(watch_.Get(), state.c_str(), IN_CREATE | IN_MODIFY) < 0 ||
        ::pipe2(fds, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "watch " << state << ": " << std::strerror(errno);
      return;
    }
    stopRead_ = base::UniqueFd(fds[0]);
    stopWrite_ = base::UniqueFd(fds[1]);
    thread_ = std::thread([this] { watch(); });
  }
  JournalSaveKill(const JournalSaveKill&) = delete;
  JournalSaveKill& operator=(const JournalSaveKill&) = delete;
  ~JournalSaveKill() {
    if (!thread_.joinable()) return;
    (void)::write(stopWrite_.Get(), "x", 1);
    // A watch that never saw the worker must not wait for it.
    if (!armed_) pid_.set_value(0);
    thread_.join();
  }

  // The worker to kill; call once, right after it started.
  void Arm(pid_t worker) {
    armed_ = true;
    pid_.set_value(worker);
  }
  // Whether the kill was sent.
  bool Fired() const { return fired_; }

 private:
  void watch() {
    alignas(inotify_event) char buffer[4096];
    int seen = 0;
    for (;;) {
      pollfd ready[2] = {{.fd = watch_.Get(), .events = POLLIN, .revents = 0},
                         {.fd = stopRead_.Get(), .events = POLLIN, .revents = 0}};
      if (::poll(ready, 2, -1) < 0 && errno == EINTR) continue;
      if (ready[1].revents != 0) return;
      const ssize_t got = ::read(watch_.Get(), buffer, sizeof(buffer));
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        const std::string name = event->len > 0 ? event->name : "";
        const bool staged = (event->mask & IN_CREATE) != 0 && name.starts_with(".journal-") &&
                            name.find(".tmp-") != std::string::npos;
        const bool appended = (event->mask & IN_MODIFY) != 0 && name.starts_with("journal-") &&
                              name.ends_with(".json.changes");
        if (!staged && !appended) continue;
        if (++seen != nth_) continue;
        const pid_t worker = worker_.get();
        if (worker <= 0) return;
        ::kill(worker, SIGKILL);
        fired_ = true;
        return;
      }
    }
  }

  int nth_;
  base::UniqueFd watch_, stopRead_, stopWrite_;
  std::promise<pid_t> pid_;
  std::future<pid_t> worker_ = pid_.get_future();  // Read by the watch only.
  std::atomic<bool> armed_{false};
  std::atomic<bool> fired_{false};
  std::thread thread_;  // Last: starts after, and is gone before, everything it uses.
};

}  // namespace crashtest
