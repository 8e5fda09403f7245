/*
 * Runs the worker: Run registers, starts a thread watching account-authentication lock events when
 * the backend offers them, repeats pollPass until one returns an error, then stops sessions and
 * refreshes. Each pass is admitted by the update gate, polls, and dispatches command groups only
 * if the authentication generation read before the poll still holds. The constructor picks
 * optional backend capabilities by dynamic_cast and builds loopsCtx_ with servingCtx_ beneath it,
 * both ended through shutdownGrace_.
 */
#include "workerapp/runtime.h"

#include <cstddef>
#include <thread>

#include "base/concurrency/chan.h"
#include "base/concurrency/clock.h"
#include "base/sprintf.h"
#include "base/system/environment.h"
#include "base/system/free_memory.h"
#include "base/system/log.h"
#include "base/text/duration.h"
#include "base/text/strings.h"
#include "workerapp/admission_rejection.h"
#include "workerapp/command_groups.h"
#include "workerapp/errors.h"
#include "workercore/agent_factory.h"
#include "workercore/backend.h"
#include "workercore/command.h"
#include "workercore/ownership_claim_backend.h"
#include "workercore/registration.h"

namespace workerapp {
namespace {

// Free memory the allocator may keep between polls. A backlog of session events, or an
// agent's flood, is held several times over while it lasts (read ahead, queued,
// encoded, in flight), and once it has gone the allocator keeps what it took for reuse.
constexpr std::size_t kFreeMemoryKept = 8 << 20;

// A missing runtime info, a missing worker_mode entry or a blank value all give "active"; "
// draining " trims to "draining", which sets draining_ below.
std::string startingMode(const Config& config) {
  if (!config.RuntimeInfo) return "active";
  auto found = config.RuntimeInfo->find("worker_mode");
  if (found == config.RuntimeInfo->end()) return "active";
  std::string mode(base::TrimSpace(found->second));
  return mode.empty() ? "active" : mode;
}

}  // namespace

std::unique_ptr<Runtime> New(Config config, workercore::Backend& backend,
                             workercore::AgentFactory& agents, RuntimeOptions options) {
  return std::make_unique<Runtime>(WithDefaults(std::move(config)), backend, agents,
                                   std::move(options));
}

Runtime::Runtime(Config config, workercore::Backend& backend, workercore::AgentFactory& agents,
                 RuntimeOptions options)
    : config_(std::move(config)),
      backend_(backend),
      agents_(agents),
      clock_(options.Clock != nullptr ? *options.Clock : base::RealClock()),
      options_(options),
      temporaryDirectory_(options.TemporaryDirectory.empty() ? base::TemporaryDirectory()
                                                             : options.TemporaryDirectory),
      authEvents_(dynamic_cast<workercore::accountAuthEventBackend*>(&backend)),
      authPlain_(dynamic_cast<workercore::accountAuthBackend*>(&backend)),
      profileRefresh_(dynamic_cast<workercore::agentProfileRefreshBackend*>(&backend)),
      downloader_(dynamic_cast<workercore::attachmentDownloader*>(&backend)),
      ownershipClaims_(dynamic_cast<workercore::OwnershipClaimBackend*>(&backend)),
      localGate_(dynamic_cast<workercore::localGateBackend*>(&backend)),
      cutover_(dynamic_cast<workercore::updateCutoverBackend*>(&backend)),
      mode_(startingMode(config_)),
      draining_(mode_ == "draining") {
  // servingCtx_ is a child of loopsCtx_, so abandoning the loops also ends serving; loopsCancel_
  // also ends the loops when the runtime goes away.
  auto [loops, abandonLoops] = base::WithCancel(base::Context::Background());
  loopsCtx_ = loops;
  loopsCancel_ = base::ScopedCancel(abandonLoops);
  auto [serving, endServing] = base::WithCancel(loopsCtx_);
  servingCtx_ = serving;
  shutdownGrace_ =
      std::make_shared<shutdownGrace>(endServing, abandonLoops, options_.LoopShutdownGrace);
}

Runtime::~Runtime() {
  shutdownGrace_->begin();
  closeSessions();
  if (!sessionLoops_.WaitUntil(shutdownGrace_->deadline()))
    base::Logf("quorbel-worker: session loops did not end within %s; abandoning their work",
               base::FormatDuration(options_.LoopShutdownGrace));
  // The loops are told to abandon their work before they are joined, so a loop held in a backend
  // call under loopsCtx_ can return.
  loopsCancel_.Cancel();
  sessionLoops_.JoinAll();
  profileRefreshes_.JoinAll();
}

base::Error Runtime::Run(const base::Context& ctx) {
  // Both contexts derive from ctx but cancel separately; their cancels are stored under mu_ so
  // other threads can end the run or the sessions.
  auto [runCtx, cancelRun] = base::WithCancelCause(ctx);
  auto [sessionCtx, cancelSessions] = base::WithCancelCause(ctx);
  {
    std::lock_guard lock(mu_);
    terminalCancel_ = cancelRun;
    sessionCancel_ = cancelSessions;
  }
  // The polling thread may be held in a request made under loopsCtx_ (a report) when
  // the stop comes: the grace must start then, not once the request returns.
  base::AfterDoneRegistration stopping =
      base::AfterDone(ctx, [grace = shutdownGrace_] { grace->begin(); });
  std::thread watcher;
  base::Error result = registerWorker(runCtx);
  if (!result) {
    if (authEvents_ != nullptr) {
      auto events = authEvents_->AccountAuthLockEvents();
      // The watcher is handed copies of runCtx and cancelRun, so it holds them independently of
      // this frame.
      watcher = std::thread([this, runCtx = runCtx, events, cancelRun = cancelRun] {
        stopSessionsOnAccountAuthLock(runCtx, events, cancelRun);
      });
    }
    while (!result) result = pollPass(runCtx, sessionCtx);
  }
  // A failed registration skips the watcher and the polling and arrives here with its error.
  shutdownGrace_->begin();
  (void)stopping.Stop();
  // Both contexts are cancelled before the watcher is joined, so a watcher still waiting under
  // runCtx returns.
  cancelRun(nullptr);
  cancelSessions(nullptr);
  if (watcher.joinable()) watcher.join();
  endRun();
  return result;
}

void Runtime::endRun() {
  closeSessions();
  profileRefreshes_.JoinAll();
  std::lock_guard lock(mu_);
  terminalCancel_ = nullptr;
  sessionCancel_ = nullptr;
}

base::Error Runtime::registerWorker(const base::Context& runCtx) {
  workercore::Registration registration;
  registration.Name = config_.Name;
  registration.Host = base::HostName();
  registration.Root = config_.Root;
  // Dirs keeps its default when no directories are configured.
  if (!config_.Directories.empty()) registration.Dirs = config_.Directories;
  registration.Models = config_.Models;
  registration.AgentHomes = config_.AgentHomes;
  registration.ModelCatalogs = config_.ModelCatalogs;
  registration.RuntimeInfo = config_.RuntimeInfo;
  registration.CLIVersion = config_.CLIVersion;
  registration.RuntimeHandoffID = config_.RuntimeHandoffID;
  registration.WorkerID = config_.WorkerID;
  registration.MachineID = config_.MachineID;
  registration.KernelBootID = config_.KernelBootID;
  auto workerID = backend_.Register(runCtx, registration);
  if (!workerID) {
    // A stop that cut the registration short is the stop, reported as such.
    if (runCtx.Err()) return runCtx.Cause();
    return base::Errorf("register worker: %w", workerID.error());
  }
  std::lock_guard lock(mu_);
  workerID_ = *workerID;
  return nullptr;
}

bool Runtime::sleep(const base::Context& ctx, std::chrono::nanoseconds duration) {
  // A zero or negative duration does not wait: it reports true unless ctx has already ended.
  if (duration <= std::chrono::nanoseconds::zero()) return !ctx.Err();
  return !clock_.SleepFor(ctx, duration);
}

base::Result<std::vector<workercore::Command>> Runtime::pollCommands(const base::Context& ctx) {
  auto [live, claimed] = pollSessionIDs();
  std::string workerID = workerIDValue();
  // An ownership-claim backend also gets the ids claimed while draining; a plain backend gets only
  // the live ids.
  if (ownershipClaims_ != nullptr)
    return ownershipClaims_->PollWithOwnershipClaims(ctx, workerID, live, claimed);
  return backend_.Poll(ctx, workerID, live);
}

// One poll pass; null to go on with the next pass, otherwise the failure Run ends with.
base::Error Runtime::pollPass(const base::Context& runCtx, const base::Context& sessionCtx) {
  // When the gate refuses, no poll happens; the pass waits for the run's end and returns its
  // cause.
  auto admitted = updateGate_.admit(runCtx);
  if (!admitted) {
    runCtx.Done().Wait();
    return runCtx.Cause();
  }
  // Taken before the poll so the interval runs from the pass's start: with a 2s interval and a
  // 0.5s pass, the final sleep lasts 1.5s.
  const base::Clock::SteadyTime started = clock_.SteadyNow();
  const workercore::AccountAuthStatus auth = accountAuthState();
  if (auth.Locked) {
    closeSessionsThroughAuthGeneration(auth.Generation);
    admitted->releaseAndEnd();
    return ErrWorkerAuthenticationFailed;
  }
  auto polled = pollCommands(admitted->context());
  admitted->releaseAndEnd();
  // Commands polled while the gate closed are dropped, and the pass waits for the run to end.
  if (updateGate_.isClosed()) {
    runCtx.Done().Wait();
    return runCtx.Cause();
  }
  if (!polled) {
    if (runCtx.Err()) return runCtx.Cause();
    if (isWorkerAdmissionRejection(polled.error())) {
      stopForWorkerAdmissionRejection(polled.error());
      return polled.error();
    }
    // A failed poll waits a full interval before it is logged and the next pass starts; a stop
    // during that wait ends the run.
    if (!sleep(runCtx, config_.PollInterval)) return runCtx.Cause();
    base::Logf("quorbel-worker: poll failed: %v", polled.error());
    return nullptr;
  }
  // Commands polled across a change of the account authentication are dropped
  // unclaimed; the backend delivers them again.
  if (accountAuthChanged(auth.Generation)) return nullptr;
  TRY(dispatchGroups(runCtx, sessionCtx, *polled, auth.Generation));
  if (runCtx.Err()) return runCtx.Cause();
  (void)base::ReleaseFreeMemory(kFreeMemoryKept);
  if (clock_.SleepUntil(runCtx, started + config_.PollInterval)) return runCtx.Cause();
  return nullptr;
}

base::Error Runtime::dispatchGroups(const base::Context& runCtx, const base::Context& sessionCtx,
                                    const std::vector<workercore::Command>& commands,
                                    std::uint64_t generation) {
  // The run's end and an authentication change are checked before each group, so a change
  // mid-dispatch leaves the later groups unclaimed.
  for (std::vector<workercore::Command>& group : commandGroups(commands)) {
    if (runCtx.Err()) return runCtx.Cause();
    if (accountAuthChanged(generation)) return nullptr;
    const workercore::Command& first = group.front();
    // Groups led by a boundary command or a profile refresh go to dispatch as unclaimed batches;
    // all others go through receiveAndDispatch.
    if (!first.BoundaryID.empty() || first.Type == "refresh_profiles") {
      dispatch(sessionCtx, unclaimedBatch(std::move(group), generation));
      continue;
    }
    receiveAndDispatch(sessionCtx, group, generation);
  }
  return nullptr;
}

std::string Runtime::workerIDValue() const {
  std::lock_guard lock(mu_);
  return workerID_;
}

workercore::AccountAuthStatus Runtime::accountAuthState() {
  // The event backend's state is preferred; the plain backend reports only the lock, with
  // generation 0, and no capability gives the default status.
  if (authEvents_ != nullptr) return authEvents_->AccountAuthState();
  if (authPlain_ != nullptr) return {.Locked = authPlain_->AccountAuthLocked(), .Generation = 0};
  return {};
}

bool Runtime::accountAuthChanged(std::uint64_t generation) {
  workercore::AccountAuthStatus auth = accountAuthState();
  // With the plain backend the generation is always 0, so only a lock counts as a change.
  return auth.Locked || auth.Generation != generation;
}

workingDirectoryRoots Runtime::workingRoots() const {
  return {.Root = config_.Root,
          .Directories = config_.Directories,
          .TemporaryDirectory = temporaryDirectory_};
}

attachmentPlaces Runtime::attachmentFolders() const {
  return {.AttachmentRoot = config_.AttachmentRoot, .TemporaryDirectory = temporaryDirectory_};
}

}  // namespace workerapp
