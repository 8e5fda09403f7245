// The real worker, managed, against the fake backend and fake-claude, killed with
// SIGKILL at chosen requests and started again under the same runtime id: the backend
// must converge with nothing lost and nothing done twice.
//
// The kill point is the fake backend's request observer, which runs on the server
// thread as a request arrives and before it is answered: it kills the worker there
// and waits for it to be dead, then the request either takes effect (the worker died
// after sending it, before the acknowledgement) or is refused by a one-time fault (it
// died before the request took effect). The worker itself carries no test hook.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "crash/managed_worker_test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using crashtest::kExecution;
using crashtest::kSession;
// Polls after the restart before the backend's state is judged: every poll first
// replays the journal's outstanding work, so by then the replay ran more than once.
constexpr std::size_t kPollsToConverge = 4;

struct KillPoint {
  const char* name;
  const char* path;  // The request the worker dies on (POST).
  bool applied;      // Whether that request then takes effect.
};

const KillPoint kKillPoints[] = {
    {"ClaimSentNotApplied", "/worker/session-executions/e1/claim", false},
    {"ClaimAppliedNotAcknowledged", "/worker/session-executions/e1/claim", true},
    {"NativeStartAppliedNotAcknowledged", "/worker/session-executions/e1/native-started", true},
    {"EventBatchInFlightApplied", "/worker/sessions/s1/events", true},
    {"EventBatchInFlightNotApplied", "/worker/sessions/s1/events", false},
    {"TerminalCommitStagedNotApplied", "/worker/session-executions/e1/terminal-commit", false},
    {"TerminalCommitAppliedNotAcknowledged", "/worker/session-executions/e1/terminal-commit", true},
};

// Counted over the whole suite for the summary line.
std::atomic<int> killPointsTried{0};
std::atomic<int> restarts{0};
std::atomic<int> anomalies{0};

class CrashSummary : public testing::Environment {
 public:
  void TearDown() override {
    std::printf("crash suite: %d kill points tried, %d restarts, %d anomalies\n",
                killPointsTried.load(), restarts.load(), anomalies.load());
  }
};
const auto* const kSummary = testing::AddGlobalTestEnvironment(new CrashSummary);

// Waits, without reaping, until the child `pid` has ended; false when it is not our
// child.
bool waitUntilDead(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0)
    if (errno != EINTR) return false;
  return true;
}

// Waits at most `bound` for the process to end (a guard against a hung test, not a
// timing assertion) and reaps it when it is our child. False when it outlived the bound.
bool reapWithin(pid_t pid, std::chrono::milliseconds bound) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
  int polled;
  while ((polled = ::poll(&ready, 1, static_cast<int>(bound.count()))) < 0 && errno == EINTR) {
  }
  ::close(fd);
  if (polled != 1) return false;
  siginfo_t info{};
  (void)::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED);
  return true;
}

// The processes whose parent is this test: the workers it started and, since it is a
// subreaper, the agents of a worker that died.
std::vector<pid_t> childrenOfThisTest() {
  std::vector<pid_t> found;
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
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

// True when the process has a descriptor open on a file under `folder`.
bool holdsFileUnder(pid_t pid, const fs::path& folder) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    fs::path target = fs::read_symlink(entry.path(), ec);
    if (!ec && target.string().rfind(folder.string(), 0) == 0) return true;
  }
  return false;
}

class WorkerKillTest : public crashtest::ManagedWorkerTest,
                       public testing::WithParamInterface<KillPoint> {
 protected:
  void SetUp() override {
    // Agents of a killed worker become this test's children, so it can see and reap
    // them instead of leaving them to whatever init the machine has.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    ManagedWorkerTest::SetUp();
  }
  void TearDown() override {
    backend_->SetRequestObserver({});
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 0), 0);
  }

  // Kills `worker` on the first POST to `path`, waits for its death, and lets the
  // request take effect or refuses it as `applied` says.
  void armKill(const KillPoint& point, pid_t worker) {
    if (!point.applied)
      backend_->AddFault({"POST", point.path}, fakebackend::StatusFault(503, "", "unavailable"));
    auto fired = std::make_shared<std::atomic<bool>>(false);
    backend_->SetRequestObserver(
        [path = std::string(point.path), worker, fired](const fakebackend::RecordedRequest& r) {
          if (r.Method != "POST" || r.Path != path || fired->exchange(true)) return;
          ::kill(worker, SIGKILL);
          waitUntilDead(worker);
        });
  }

  // Acting as the Manager: stops the groups of the dead worker's last manifest, then
  // checks that no agent of it is left.
  void stopDeadWorkersGroups(pid_t dead, pid_t current) {
    const fs::path manifest = state_ / ("native-ownership-" + std::to_string(dead) + ".json");
    auto text = testsupport::ReadFileText(manifest);
    ASSERT_TRUE(text) << manifest;
    const json last = json::parse(*text);
    for (const json& group : last["groups"]) {
      const pid_t id = group["group_id"].get<pid_t>();
      ASSERT_GT(id, 1) << "a manifest group id that would signal more than one group";
      (void)::kill(-id, SIGKILL);
    }
    for (pid_t orphan : childrenOfThisTest()) {
      if (orphan == current) continue;
      if (reapWithin(orphan, std::chrono::minutes(1))) continue;
      ++anomalies;
      ADD_FAILURE() << "agent " << orphan << " of the killed worker is still running";
    }
  }

  // What the backend must hold once the restarted worker converged.
  void checkConverged() const {
    std::optional<fakebackend::FakeExecution> execution =
        backend_->State().Executions().Get(kExecution);
    ASSERT_TRUE(execution);
    std::map<std::string, int> actions;
    for (const std::string& action : execution->Actions) ++actions[action];
    const int terminal = actions["succeeded"] + actions["failed"] + actions["cancelled"] +
                         actions["terminal-commit"];
    expect(actions["claim"] <= 1, "claimed more than once");
    expect(actions["native-started"] <= 1, "started more than once");
    expect(terminal <= 1, "ended more than once");
    static const std::set<std::string> kSettled = {"pending", "succeeded", "failed", "cancelled",
                                                   "reconcile_pending"};
    expect(kSettled.contains(execution->Phase), "left " + execution->Phase);

    std::set<std::pair<std::string, std::string>> seen;
    for (const json& event : backend_->State().Events().Events(kSession)) {
      auto key = std::make_pair(event.value("event_type", ""), event.value("text", ""));
      expect(seen.insert(key).second, "event appended twice: " + event.dump());
    }
    expect(sameIdentityOnEveryResend(), "a re-sent batch or commit changed its identity");
  }

  // Every event batch (by its first sequence) and the terminal commit were sent under
  // one identity however often they were sent.
  bool sameIdentityOnEveryResend() const {
    std::map<std::int64_t, std::string> batches;
    for (const auto& request : backend_->Log().Matching("POST", "/worker/sessions/s1/events")) {
      json body = json::parse(request.Body);
      auto [it, added] = batches.emplace(body.value("first_seq", std::int64_t{0}),
                                         body.value("batch_id", std::string()));
      if (!added && it->second != body.value("batch_id", std::string())) return false;
    }
    std::set<std::string> commits;
    for (const auto& request :
         backend_->Log().Matching("POST", "/worker/session-executions/e1/terminal-commit"))
      commits.insert(json::parse(request.Body).value("terminal_commit_id", std::string()));
    return commits.size() <= 1;
  }

  void expect(bool holds, const std::string& what) const {
    if (holds) return;
    ++anomalies;
    ADD_FAILURE() << GetParam().name << ": " << what;
  }
};

TEST_P(WorkerKillTest, ARestartedWorkerConvergesWithNothingLostOrDoneTwice) {
  const KillPoint& point = GetParam();
  ++killPointsTried;
  auto first = startWorker();
  const pid_t dead = first->pid();
  armKill(point, dead);
  offerStart();
  ASSERT_TRUE(waitFor("POST", point.path, 1)) << first->Errors();
  ASSERT_TRUE(waitUntilDead(dead));
  EXPECT_EQ(first->Wait(), 128 + SIGKILL) << first->Errors();
  backend_->SetRequestObserver({});

  // No agent of the dead worker may hold its journal's lock (or any state file).
  for (pid_t orphan : childrenOfThisTest())
    expect(!holdsFileUnder(orphan, state_), "an agent inherited a state file descriptor");

  const std::size_t registrations = logged("POST", "/worker/register");
  const std::size_t polls = logged("GET", "/worker/poll");
  auto second = startWorker();
  ++restarts;
  // It registers only once it holds the journal lock.
  ASSERT_TRUE(waitFor("POST", "/worker/register", registrations + 1)) << second->Errors();
  ASSERT_TRUE(waitFor("GET", "/worker/poll", polls + kPollsToConverge)) << second->Errors();
  stopDeadWorkersGroups(dead, second->pid());
  checkConverged();

  second->Signal(SIGTERM);
  EXPECT_EQ(second->Wait(), 1);
}

INSTANTIATE_TEST_SUITE_P(KillPoints, WorkerKillTest, testing::ValuesIn(kKillPoints),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
