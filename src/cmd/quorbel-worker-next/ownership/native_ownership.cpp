#include "cmd/quorbel-worker-next/ownership/native_ownership.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <utility>

#include "base/concurrency/clock.h"
#include "base/concurrency/signal.h"
#include "base/json/writer.h"
#include "base/processes/child_starts.h"
#include "base/processes/exec_children.h"
#include "base/sprintf.h"
#include "base/system/log.h"
#include "base/system/path.h"
#include "base/text/strings.h"
#include "cmd/quorbel-worker-next/ownership/process_fingerprint.h"
#include "store/ownership_manifest.h"

namespace cmd {
namespace {

// What decides whether the file must be rewritten: everything in it that can change.
std::string fingerprint(bool requested, bool complete, const std::vector<std::string>& errors,
                        const std::vector<std::string>& groups) {
  base::json::Writer writer;
  writer.BeginArray().Bool(requested).Bool(complete).Strings(errors).BeginArray();
  for (const std::string& group : groups) writer.Raw(group);
  writer.EndArray().EndArray();
  return writer.Take();
}

// The fingerprint sees members come as children of members. One started further
// down and left behind by its parent within a second shows only in the table, so the
// table is read all the same after this many quiet looks (ten minutes); a ps run
// costs tens of milliseconds on a busy machine, so it must stay rare. For the same
// reason an idle worker, which waits for a child start, looks after this many
// intervals all the same: a child started by code that did not announce it is found.
constexpr int kLooksPerTable = 600;

// Whether this process has a child, running or ended and not yet reaped; the children
// of every thread count.
bool hasChildProcess() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 || errno != ECHILD;
}

}  // namespace

nativeOwnership::nativeOwnership(std::string path, int pid, std::string startTime,
                                 NativeOwnershipOptions options)
    : store_(std::move(path)),
      pid_(pid),
      startTime_(std::move(startTime)),
      // Copied: fingerprint_ below still asks whether a table of the caller's was given.
      processes_(options.Processes ? options.Processes : ProcessTableFunc(procid::Processes)),
      hasChildren_(options.HasChildren ? std::move(options.HasChildren)
                                       : std::function<bool()>(hasChildProcess)),
      fingerprint_(options.Fingerprint || options.Processes ? std::move(options.Fingerprint)
                                                            : AnnouncedChildrenFingerprint()),
      clock_(options.Clock ? *options.Clock : base::RealClock()),
      interval_(options.Interval) {}

nativeOwnership::~nativeOwnership() { stopRefresher(); }

base::Error nativeOwnership::refresh(const base::Context& ctx, bool shutdown) {
  std::lock_guard lock(refreshMu_);
  // The table shows our short commands (its own ps run among them) as child groups;
  // the watch names them, so no command is ever published as an agent.
  base::exec::ChildWatch shortCommands;
  // Groups are found among the worker's children and kept while a recorded one lives:
  // with neither, there is nothing to find, and an idle worker spares itself a ps run
  // every second.
  base::Result<std::vector<procid::Process>> rows = std::vector<procid::Process>();
  std::optional<std::string> seen;
  if (!groups_.empty() || hasChildren_()) {
    // Taken before the table, so a change while ps runs shows at the next look.
    if (fingerprint_) seen = fingerprint_(pid_, groups_, shortCommands.Children());
    if (!shutdown && seen && seen == tableFingerprint_ && ++quietLooks_ < kLooksPerTable)
      return nullptr;
    quietLooks_ = 0;
    rows = processes_(ctx);
  }
  tableFingerprint_.reset();
  if (!rows && !shutdown) {
    base::Error err = base::Errorf("read process table: %w", rows.error());
    setFailure(err);
    return err;
  }
  std::vector<std::string>& errors = errors_;
  errors.clear();
  if (rows) {
    ownedGroupsResult owned = ownedGroups(*rows, pid_, groups_, shortCommands.Children());
    groups_ = std::move(owned.Groups);
    // A group kept only for a row ps could not read is looked at again next time.
    if (!owned.KeptForUnreadRows.empty()) seen.reset();
    for (int groupID : owned.Unidentified)
      errors.push_back(base::Sprintf(
          "native process group %d has no recorded process left to identify it", groupID));
  } else {
    errors.push_back("native process table could not be read");
  }
  if (base::Error err = writeIfChanged(ctx, shutdown, errors)) {
    setFailure(err);
    return err;
  }
  final_ = shutdown;
  base::Error result = rows ? nullptr : base::Errorf("read process table: %w", rows.error());
  if (!result) tableFingerprint_ = std::move(seen);
  setFailure(result);
  return result;
}

base::Error nativeOwnership::Record(const base::Context& ctx, int leader) {
  std::lock_guard lock(refreshMu_);
  if (final_) return base::New("native ownership manifest is final");
  tableFingerprint_.reset();
  base::Result<std::vector<procid::Process>> rows = processes_(ctx);
  if (!rows) {
    base::Error err = base::Errorf("read process table: %w", rows.error());
    setFailure(err);
    return err;
  }
  auto row = std::find_if(rows->begin(), rows->end(),
                          [leader](const procid::Process& found) { return found.PID == leader; });
  if (row == rows->end() || row->StartTime.empty()) {
    base::Error err =
        base::Errorf("native process group %d: leader not in the process table", leader);
    setFailure(err);
    return err;
  }
  auto at = std::find_if(groups_.begin(), groups_.end(),
                         [leader](const ownedGroup& group) { return group.GroupID >= leader; });
  if (at == groups_.end() || at->GroupID != leader) {
    groups_.insert(at, ownedGroup{.PID = leader,
                                  .StartTime = row->StartTime,
                                  .GroupID = leader,
                                  .Platform = "posix",
                                  .Members = {{.PID = leader, .StartTime = row->StartTime}}});
  }
  if (base::Error err = writeIfChanged(ctx, /*shutdown=*/false, errors_)) {
    setFailure(err);
    return err;
  }
  return nullptr;
}

base::Error nativeOwnership::writeIfChanged(const base::Context& ctx, bool shutdown,
                                            const std::vector<std::string>& errors) {
  std::vector<std::string> encoded;
  for (const ownedGroup& group : groups_) encoded.push_back(ToJSON(group));
  bool complete = shutdown && errors.empty() && encoded.empty();
  std::string print = fingerprint(shutdown, complete, errors, encoded);
  if (print == written_) return nullptr;
  store::OwnershipManifest manifest{.SchemaVersion = store::kOwnershipSchemaVersion,
                                    .WorkerPID = pid_,
                                    .WorkerPIDStartTime = startTime_,
                                    .WorkerJobName = "",
                                    .ShutdownRequested = shutdown,
                                    .ShutdownComplete = complete,
                                    .ShutdownErrors = errors,
                                    .Groups = std::move(encoded)};
  // On failure written_ stays, so the next refresh tries again.
  if (base::Error err = store_.Replace(ctx, manifest)) return err;
  written_ = std::move(print);
  return nullptr;
}

void nativeOwnership::setFailure(base::Error err) {
  std::lock_guard lock(mu_);
  failure_ = std::move(err);
}

base::Error nativeOwnership::Failure() const {
  std::lock_guard lock(mu_);
  return failure_;
}

void nativeOwnership::start() {
  auto [stop, cancel] = base::Scoped(base::WithCancel(base::Context::Background()));
  stop_ = std::move(cancel);
  // The first tick is due one interval after now, not after the thread gets going.
  base::Clock::SteadyTime first = clock_.SteadyNow() + interval_;
  refresher_ = std::thread([this, stop = std::move(stop), first] { run(stop, first); });
}

void nativeOwnership::run(const base::Context& stop, base::Clock::SteadyTime next) {
  while (!sleepUntilDue(stop, next)) {
    logRefresh(refresh(base::Context::Background(), /*shutdown=*/false));
    base::Clock::SteadyTime now = clock_.SteadyNow();
    next += interval_;
    // Ticks that fell due during a long refresh are merged into one, run at once.
    if (next < now) next = now;
  }
}

bool nativeOwnership::sleepUntilDue(const base::Context& stop, base::Clock::SteadyTime& next) {
  for (;;) {
    // Taken before the look below, so a child started after the look still ends the wait.
    std::shared_ptr<const base::Signal> started = base::NextChildStart();
    if (!nothingToFollow()) return clock_.SleepUntil(stop, next) != nullptr;
    base::Clock::SteadyTime quietEnd = next + interval_ * (kLooksPerTable - 1);
    if (!sleepUntilStarted(stop, *started, quietEnd)) {
      next = quietEnd;
      return false;
    }
    if (stop.Err()) return true;
    // A child started: the next look comes a tick later, as it would have without the wait.
    next = clock_.SteadyNow() + interval_;
  }
}

bool nativeOwnership::nothingToFollow() {
  if (Failure()) return false;  // The next refresh tries again.
  {
    std::lock_guard lock(refreshMu_);
    if (!groups_.empty()) return false;
  }
  return !hasChildren_();
}

bool nativeOwnership::sleepUntilStarted(const base::Context& stop, const base::Signal& started,
                                        base::Clock::SteadyTime deadline) {
  auto [wake, cancel] = base::WithCancel(stop);
  base::ScopedCancel release(cancel);
  // The callback owns its copy of cancel, so it may still run after this returns.
  base::Signal::CallbackID callback = started.OnFire([cancel = cancel] { cancel(); });
  base::Error err = clock_.SleepUntil(wake, deadline);
  started.RemoveCallback(callback);
  return err != nullptr;
}

// A failure repeated every second is logged once; again when its text changes or
// after a success.
void nativeOwnership::logRefresh(const base::Error& err) {
  std::string text = err.message();
  if (!text.empty() && text != logged_)
    base::Logf("quorbel-worker: native ownership manifest: %v", err);
  logged_ = std::move(text);
}

void nativeOwnership::stopRefresher() {
  stop_.Cancel();
  if (refresher_.joinable()) refresher_.join();
}

void nativeOwnership::finish() {
  if (finished_) return;
  finished_ = true;
  recorder_.reset();
  stopRefresher();
  if (base::Error err = refresh(base::Context::Background(), /*shutdown=*/true))
    base::Logf("quorbel-worker: final native ownership manifest: %v", err);
}

base::Result<std::shared_ptr<nativeOwnership>> newNativeOwnership(std::string_view stateDir,
                                                                  int pid,
                                                                  NativeOwnershipOptions options) {
  ProcessTableFunc processes =
      options.Processes ? options.Processes : ProcessTableFunc(procid::Processes);
  base::Result<std::vector<procid::Process>> rows = processes(base::Context::Background());
  if (!rows)
    return base::Fail(base::Errorf("read process table for native ownership: %w", rows.error()));
  std::string startTime;
  for (const procid::Process& row : *rows)
    if (row.PID == pid) startTime = row.StartTime;
  if (startTime.empty())
    return base::Fail(base::New("read Worker process identity for native ownership"));
  std::string path =
      base::CleanPath(base::JoinPath({stateDir, base::Sprintf("native-ownership-%d.json", pid)}));
  std::shared_ptr<nativeOwnership> ownership(
      new nativeOwnership(std::move(path), pid, std::move(startTime), std::move(options)));
  if (base::Error err = ownership->refresh(base::Context::Background(), /*shutdown=*/false))
    return base::Fail(base::Errorf("publish native ownership manifest: %w", err));
  ownership->start();
  ownership->recorder_ = std::make_unique<velmorrow::internal::nativeproc::ScopedGroupRecorder>(
      [weak = std::weak_ptr<nativeOwnership>(ownership)](pid_t leader) {
        std::shared_ptr<nativeOwnership> self = weak.lock();
        if (!self) return base::New("native ownership manifest is closed");
        return self->Record(base::Context::Background(), leader);
      });
  return ownership;
}

base::Result<std::shared_ptr<nativeOwnership>> startNativeOwnership(
    std::string_view stateDir, NativeOwnershipOptions options) {
  if (base::TrimSpace(stateDir).empty()) return std::shared_ptr<nativeOwnership>();
  return newNativeOwnership(stateDir, static_cast<int>(::getpid()), std::move(options));
}

}  // namespace cmd
