/*
 * Runs the worker executable against a fake backend that starts on construction, with a home
 * folder that is removed along with the harness, and gives tests blocking waits on the backend's
 * request log. Environment reads the backend's URL, so it and everything built on it need a
 * backend that started. ManagedEnvironment layers the managed variables over Environment, and
 * Start passes on exactly the environment it is given. The free functions watch processes through
 * /proc, pidfds and signal 0.
 */
#include "support/worker_run/worker_harness.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <system_error>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/system/fd.h"
#include "support/fake_backend/json_members.h"
#include "support/files.h"

namespace workerrun {

WorkerHarness::WorkerHarness(std::filesystem::path worker, fakebackend::ServerOptions options)
    : worker_(std::move(worker)) {
  auto started = fakebackend::FakeBackendServer::Start(std::move(options));
  // A failed start fails the test but leaves backend_ null, so HasBackend is the check to make
  // before anything that touches the backend.
  EXPECT_TRUE(started) << started.error().message();
  if (started) backend_ = std::move(*started);
}

WorkerHarness::~WorkerHarness() = default;

std::vector<std::string> WorkerHarness::Environment(std::vector<std::string> more) const {
  std::vector<std::string> all = {"HOME=" + Home().string(), "PATH=/usr/bin:/bin",
                                  "TMPDIR=" + Home().string(),
                                  "QUORBEL_API_URL=" + backend_->URL()};
  all.insert(all.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  return all;
}

void WorkerHarness::PrepareManaged() const {
  // mkdir fails when the folder already exists, so PrepareManaged runs once per harness.
  EXPECT_EQ(::mkdir(StateDir().c_str(), 0700), 0) << StateDir();
  testsupport::WriteFileText(Home() / "config.json",
                             std::string(R"({"token":")") + kAccountToken + R"("})");
}

std::vector<std::string> WorkerHarness::ManagedEnvironment(
    std::string_view runtimeID, const std::vector<std::string>& more) const {
  std::vector<std::string> all = Environment(
      {"QUORBEL_MANAGER_MANAGED=1", "QUORBEL_HOME=" + Home().string(),
       "QUORBEL_MANAGER_STATE_DIR=" + StateDir().string(), "QUORBEL_WORKER_STATE_KEY=key-1",
       "QUORBEL_RUNTIME_ID=" + std::string(runtimeID)});
  for (const std::string& variable : more) {
    // The name keeps its '=', so "QUORBEL_HOME=/x" replaces QUORBEL_HOME but not a variable such
    // as QUORBEL_HOME_X, and the replacement goes at the end.
    const std::string name = variable.substr(0, variable.find('=') + 1);
    std::erase_if(all, [&name](const std::string& set) { return set.starts_with(name); });
    all.push_back(variable);
  }
  return all;
}

testsupport::ProcessUnderTest WorkerHarness::Start(std::vector<std::string> arguments,
                                                   std::vector<std::string> environment) const {
  // The executable goes in as the first argument, ahead of the subcommand.
  arguments.insert(arguments.begin(), worker_.string());
  return testsupport::ProcessUnderTest(std::move(arguments), std::move(environment));
}

std::filesystem::path WorkerHarness::TemporarySessionFolder(std::string_view sessionID) const {
  return Home() / "quorbel" / "sessions" / sessionID;
}

void WorkerHarness::Offer(const nlohmann::json& command) const {
  backend_->State().OfferCommand(command);
}

bool WorkerHarness::WaitFor(std::string_view method, std::string_view path,
                            std::size_t count) const {
  return backend_->Log().WaitForMatching(method, path, count, std::chrono::minutes(1));
}

std::optional<nlohmann::json> WorkerHarness::WaitForTurnEnd(const std::string& commandID,
                                                            std::chrono::seconds limit) const {
  auto endsTheTurn = [&commandID](const fakebackend::RecordedRequest& request) {
    const bool report =
        request.Path.starts_with("/worker/sessions/") && request.Path.ends_with("/output");
    // Only output reports under /worker/sessions/ and terminal commits are looked at; every other
    // request, polls included, never ends a turn.
    if (!report && !request.Path.ends_with("/terminal-commit")) return false;
    std::optional<nlohmann::json> body = fakebackend::ParseObject(request.Body);
    if (!body || fakebackend::TextMember(*body, "command_id") != commandID) return false;
    std::string status = fakebackend::TextMember(*body, "status");
    // An empty status and "running" both mean progress; any other status ends the turn.
    return !status.empty() && status != "running";
  };
  std::optional<fakebackend::RecordedRequest> end =
      backend_->Log().WaitForFirst(endsTheTurn, limit);
  if (!end) return std::nullopt;
  // The predicate already parsed this body as an object, so parsing it again here succeeds.
  return nlohmann::json::parse(end->Body);
}

std::vector<std::string> WorkerHarness::RequestsBesidePolls() const {
  std::vector<std::string> seen;
  for (const fakebackend::RecordedRequest& request : backend_->Log().All()) {
    // Polls are left out by their exact path only.
    if (request.Path == "/worker/poll") continue;
    seen.push_back(request.Method + " " + request.Path);
  }
  return seen;
}

std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code err;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  // The error_code form ends the loop at once when the process is gone, so the result is an empty
  // list rather than a thrown error.
  for (const auto& task : std::filesystem::directory_iterator(tasks, err)) {
    std::ifstream listed(task.path() / "children");
    // Each thread lists only its own children, so every thread's list is read and merged, and
    // sorting makes results comparable from one call to the next.
    for (pid_t child; listed >> child;) children.push_back(child);
  }
  std::sort(children.begin(), children.end());
  return children;
}

bool WaitForExit(pid_t pid) {
  // Through syscall(2): glibc's <sys/pidfd.h> lacks C linkage for C++.
  base::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  // ESRCH from pidfd_open means no such process exists, which counts as having ended; any other
  // failure gives false.
  if (!pidfd) return errno == ESRCH;
  pollfd ended{.fd = pidfd.Get(), .events = POLLIN, .revents = 0};
  int ready;
  // A pidfd becomes readable when its process ends. poll is retried on EINTR, and each retry waits
  // the full 60 s again; 0 (timed out) gives false.
  while ((ready = ::poll(&ended, 1, 60'000)) < 0 && errno == EINTR) {
  }
  return ready == 1;
}

// Signal 0 sent to -groupID probes the whole group without signalling it; only ESRCH means no
// member is left, while EPERM still means one exists.
bool ProcessGroupGone(pid_t groupID) { return ::kill(-groupID, 0) != 0 && errno == ESRCH; }

}  // namespace workerrun
