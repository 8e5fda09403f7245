// A runtime under test: the recording fake backend and agent factory, a manual clock,
// private folders, and Run on its own thread. Shared by the runtime suites.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "base/concurrency/clock.h"
#include "support/fake_agent.h"
#include "support/fake_backend_capabilities.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "workerapp/runtime.h"

namespace workerapp::testing_support {

template <class Backend = testsupport::FullFakeBackend>
class RuntimeHarness {
 public:
  explicit RuntimeHarness(Config config = {},
                          std::chrono::nanoseconds loopShutdownGrace = std::chrono::seconds(10),
                          std::chrono::nanoseconds agentOpenTimeout = std::chrono::seconds(30),
                          std::chrono::nanoseconds sessionStopGrace = std::chrono::seconds(5),
                          std::chrono::nanoseconds controlRoomWait = std::chrono::seconds(60)) {
    std::filesystem::create_directories(dir_.path() / "root");
    std::filesystem::create_directories(dir_.path() / "tmp");
    if (config.Root.empty()) config.Root = (dir_.path() / "root").string();
    runtime_ = New(std::move(config), backend, agents,
                   {.Clock = &clock,
                    .TemporaryDirectory = (dir_.path() / "tmp").string(),
                    .UpdateDiscardStopTimeout = std::chrono::seconds(5),
                    .SessionStopGrace = sessionStopGrace,
                    .ControlRoomWait = controlRoomWait,
                    .AgentOpenTimeout = agentOpenTimeout,
                    .LoopShutdownGrace = loopShutdownGrace});
  }
  ~RuntimeHarness() {
    if (runner_.joinable()) (void)Stop();
    runtime_.reset();  // Joins the session loops before the fakes go.
  }

  Runtime& runtime() { return *runtime_; }
  std::string root() const { return (dir_.path() / "root").string(); }
  std::string tmp() const { return (dir_.path() / "tmp").string(); }

  void Start() {
    runner_ = std::thread([this] { result_ = runtime_->Run(ctx_); });
  }
  // Cancels Run's context and returns what Run returned.
  base::Error Stop() {
    cancel_();
    return Join();
  }
  base::Error Join() {
    runner_.join();
    return result_;
  }
  // Blocks until the polling thread sleeps after its `polls`-th poll.
  void WaitForPass(std::size_t polls) {
    ASSERT_TRUE(backend.WaitForCalls(pollOp(), polls));
    clock.WaitForSleepers(1);
  }
  // Runs the next pass and waits until it is done.
  void NextPass(std::size_t polls) {
    clock.Advance(std::chrono::seconds(5));
    WaitForPass(polls);
  }
  static testsupport::BackendOp pollOp() {
    if constexpr (std::is_base_of_v<workercore::OwnershipClaimBackend, Backend>)
      return testsupport::BackendOp::PollWithOwnershipClaims;
    return testsupport::BackendOp::Poll;
  }

  testsupport::LogCapture logs;  // Log lines for the harness's lifetime.
  base::ManualClock clock;
  Backend backend;
  testsupport::FakeAgentFactory agents;

 private:
  testsupport::TempDir dir_;
  std::unique_ptr<Runtime> runtime_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_ = [this] {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    return cancel;
  }();
  std::thread runner_;
  base::Error result_;
};

inline workercore::Command command(std::string id, std::string type, std::string session = "s1") {
  workercore::Command made;
  made.ID = std::move(id);
  made.Type = std::move(type);
  made.SessionID = std::move(session);
  made.Tool = "codex";
  return made;
}

// A command with execution identity, so the fake's Receive claims it.
inline workercore::Command claimable(std::string id, std::string type, std::string session = "s1") {
  workercore::Command made = command(id, std::move(type), std::move(session));
  made.ExecutionID = "exec-" + id;
  made.ExecutionRevision = 1;
  return made;
}

}  // namespace workerapp::testing_support
