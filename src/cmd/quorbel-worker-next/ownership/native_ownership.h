// The native-ownership manifest's maintainer: publishes which process groups the
// worker owns in the Manager state directory, keeps it current (looked at once a
// second while there is a child or a group to follow), and writes the final
// shutdown record.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/concurrency/context.h"
#include "base/result.h"
#include "cmd/quorbel-worker-next/ownership/owned_groups.h"
#include "fw/procid/procid.h"
#include "store/ownership_store.h"
#include "velmorrow/internal/nativeproc/group_recorder.h"

namespace base {
class Clock;
class Signal;
}  // namespace base

namespace cmd {

using ProcessTableFunc =
    std::function<base::Result<std::vector<procid::Process>>(const base::Context& ctx)>;
using ProcessFingerprintFunc = std::function<std::optional<std::string>(
    int workerPID, const std::vector<ownedGroup>& groups, const std::set<int>& shortCommands)>;

struct NativeOwnershipOptions {
  ProcessTableFunc Processes{};  // Empty: procid::Processes.
  // Whether the worker has a child process; while it has none and owns no group, a
  // refresh knows the answer without reading the table, and the refresher sleeps
  // until a child start is announced (base::AnnounceChildStart) or ten minutes pass.
  // Empty: asks the kernel.
  std::function<bool()> HasChildren{};
  // Tells a refresh whether the table could show anything new since the last one it
  // read (same text: nothing changed). Empty: ownedProcessFingerprint, unless
  // Processes is set (a table of its own has no /proc beside it): then every
  // refresh reads the table.
  ProcessFingerprintFunc Fingerprint{};
  base::Clock* Clock = nullptr;  // Null: base::RealClock().
  std::chrono::steady_clock::duration Interval = std::chrono::seconds(1);
};

class nativeOwnership {
 public:
  nativeOwnership(const nativeOwnership&) = delete;
  nativeOwnership& operator=(const nativeOwnership&) = delete;
  // Stops and joins the refresher without writing a final manifest (finish does).
  ~nativeOwnership();

  // Reads the process table and rewrites the manifest when its groups, errors or
  // flags changed. A refresh that is not the final one skips the table (and the
  // write) while the fingerprint is what it was before the last successful read:
  // no member came or went, so the groups are what that read made them. Every 600th
  // quiet look reads the table all the same. Without a table it fails
  // with "read process table: %w" and writes nothing, except when shutdown is set: then the
  // previous groups are written with the error "native process table could not be read" and that
  // failure is still returned. Any failure makes the manifest not current until a later refresh
  // succeeds. Blocks for ps and the write; refreshes never overlap.
  base::Error refresh(const base::Context& ctx, bool shutdown);

  // Adds the group led by `leader`, a child of the worker that has not yet run its
  // program, and rewrites the manifest at once, so the group is listed before it can
  // run anything. Fails (making the manifest not current) when the leader's row
  // cannot be read or the manifest cannot be written, and once the final manifest
  // is written. Blocks for ps and the write, like a refresh.
  base::Error Record(const base::Context& ctx, int leader);

  // Stops the refresher, waits for it, and writes the final manifest
  // ("shutdown_requested" true); a failure is logged. Later calls do nothing. Call
  // from the thread that owns the maintainer.
  void finish();

  // The last refresh's failure; null while the manifest is current. Never waits for
  // a refresh in progress. Safe from any thread.
  base::Error Failure() const;

  const std::string& Path() const { return store_.Path(); }

 private:
  friend base::Result<std::shared_ptr<nativeOwnership>> newNativeOwnership(
      std::string_view stateDir, int pid, NativeOwnershipOptions options);

  nativeOwnership(std::string path, int pid, std::string startTime, NativeOwnershipOptions options);
  void start();
  void run(const base::Context& stop, std::chrono::steady_clock::time_point next);
  // Sleeps until the look due at `next`; true when stopped first. While there is
  // nothing to follow, sleeps instead until a child start is announced (the look then
  // falls due a tick later, in `next`) or kLooksPerTable ticks have passed.
  bool sleepUntilDue(const base::Context& stop, std::chrono::steady_clock::time_point& next);
  // Whether no look could find anything new: the last refresh succeeded, no group is
  // recorded and the worker has no child.
  bool nothingToFollow();
  // Sleeps until started fires, the stop or the deadline; false when the deadline
  // came first.
  bool sleepUntilStarted(const base::Context& stop, const base::Signal& started,
                         std::chrono::steady_clock::time_point deadline);
  void logRefresh(const base::Error& err);
  base::Error writeIfChanged(const base::Context& ctx, bool shutdown,
                             const std::vector<std::string>& errors);
  void setFailure(base::Error err);
  void stopRefresher();

  store::OwnershipStore store_;
  const int pid_;
  const std::string startTime_;
  const ProcessTableFunc processes_;
  const std::function<bool()> hasChildren_;
  const ProcessFingerprintFunc fingerprint_;  // Empty: none, every refresh reads the table.
  base::Clock& clock_;
  const std::chrono::steady_clock::duration interval_;

  std::mutex refreshMu_;  // Held for a whole refresh; guards groups_ and written_.
  std::vector<ownedGroup> groups_;
  std::vector<std::string> errors_;  // The "shutdown_errors" of the last refresh.
  std::string written_;              // The change fingerprint of the manifest last written.
  // The process fingerprint taken before the last table read whose refresh
  // succeeded; reset by any failure and by Record.
  std::optional<std::string> tableFingerprint_;
  int quietLooks_ = 0;  // Looks that skipped the table since it was last read.
  bool final_ = false;  // Whether the final manifest was written.

  mutable std::mutex mu_;  // Guards failure_ only, so a guarded open never waits on I/O.
  base::Error failure_;

  std::string logged_;  // The refresher's previous failure text; its thread only.
  bool finished_ = false;
  base::ScopedCancel stop_;  // Ends the refresher's context.
  // Hands every agent group the worker starts to Record; gone once finish begins.
  std::unique_ptr<velmorrow::internal::nativeproc::ScopedGroupRecorder> recorder_;
  std::thread refresher_;  // Last: started after, and joined before, what it uses.
};

// Publishes the first manifest for process pid in stateDir, starts the refresher,
// and has every agent process group started from then on recorded before it runs.
// Fails with "read process table for native ownership: %w", "read Worker process
// identity for native ownership" (pid's row missing or without a start time) or
// "publish native ownership manifest: %w".
base::Result<std::shared_ptr<nativeOwnership>> newNativeOwnership(
    std::string_view stateDir, int pid, NativeOwnershipOptions options = {});

// newNativeOwnership for this process; none (nullptr) and no failure when stateDir is
// blank: then there is no manifest, no refresher and no guard.
base::Result<std::shared_ptr<nativeOwnership>> startNativeOwnership(
    std::string_view stateDir, NativeOwnershipOptions options = {});

}  // namespace cmd
