// An agent program run as the leader of its own session and process group: its
// output as chunks on a bounded queue, and a stop that escalates interrupt,
// terminate, kill and never signals a process whose identity no longer matches.
// Standard output and a terminal carry the agent's protocol: while the queue is full
// their readers wait for room, and the full pipe holds the agent back. Standard error
// is only the agent's log: a chunk of it that finds the queue full is dropped.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/concurrency/chan.h"
#include "base/concurrency/context.h"
#include "base/concurrency/signal.h"
#include "base/result.h"
#include "base/system/fd.h"
#include "velmorrow/internal/nativeproc/child.h"
#include "velmorrow/internal/nativeproc/identity.h"
#include "velmorrow/internal/nativeproc/members.h"
#include "velmorrow/internal/nativeproc/output_event.h"

namespace velmorrow::internal::nativeproc {

class ProcessTable;

struct StartRequest {
  // The program (looked up on the worker's search path when it holds no slash),
  // then its arguments.
  std::vector<std::string> Argv;
  std::string Directory;  // Empty: the worker's own.
  // NAME=value entries; empty: the worker's environment. The last duplicate wins.
  std::vector<std::string> Environment;
  // Borrowed for the call only; -1: the null device. With pipes it becomes the
  // child's standard input; with a terminal it is copied into the terminal.
  int Stdin = -1;
  bool UsePTY = false;
  // Capacity of the output queue: 0 or less means 64, above 1024 means 1024.
  int OutputBuffer = 0;
};

// Tunables a caller normally leaves alone; tests replace the process table.
struct Supervision {
  std::shared_ptr<ProcessTable> Table;  // Null: the system's `ps`.
  // Once the leader has exited, how often the group is looked at: once no other
  // member of it runs, the readers take what the streams hold and end, so a
  // descendant that left the group with a stream open cannot hold the process. A
  // consumer that takes nothing for two of these while output waits for room is
  // given up on.
  std::chrono::milliseconds DrainDeadline{500};
};

struct ExitResult {
  int ExitCode = 0;  // 0, the non-zero exit status, or -1 for a signal or no status.
  base::Error Err;   // The wait failure (an ExitError for a non-zero end); null when clean.
};

class OwnedProcess;
struct launchedChild;

// The output queue's capacity for a requested OutputBuffer.
int OutputQueueCapacity(int requested);

// Starts the child. On success it runs, its identity and group are confirmed, and
// its readers and waiter run. Failures wrap ErrInvalidStart (nothing is left
// running) or are an OwnershipError (the child runs but is only reaped).
base::Result<std::unique_ptr<OwnedProcess>> Start(const StartRequest& request,
                                                  Supervision supervision = {});

// All members are safe from any thread. The destructor closes the process (and,
// should that fail, kills the leader, which is still our unreaped child) and joins
// every thread. Close must not be called from a Done() callback.
class OwnedProcess {
 public:
  OwnedProcess(const OwnedProcess&) = delete;
  OwnedProcess& operator=(const OwnedProcess&) = delete;
  ~OwnedProcess();

  // The output queue; closed once the streams have ended and the child has been
  // reaped. Read it to its end.
  const std::shared_ptr<base::Chan<OutputEvent>>& Events() const { return events_; }
  // How many chunks found the queue full and were dropped: standard error's, and once
  // the readers were stopped (after the group ended, the consumer took nothing while
  // output waited for room), any stream's.
  std::uint64_t DroppedOutputChunks() const { return dropped_.load(); }
  // Fires last, once the exit code is known.
  const base::Signal& Done() const { return done_; }
  // Blocks until Done; to wait with a context, select on Done().
  ExitResult Wait() const;
  // The leader's identity captured at start.
  const Identity& LeaderIdentity() const { return members_.Leader(); }

  // Sends SIGINT to every live member; nothing waits and nothing escalates.
  base::Error Interrupt();
  // StopWithIdentity with the leader's own identity and the default poll.
  base::Error Stop(std::chrono::nanoseconds grace);
  // Stops the group by interrupt, terminate and kill, each followed by up to
  // `grace` (0 or less: 2 s) for the members to go, checked every `poll` (0 or
  // less: 25 ms). A foreign identity gives ErrIdentityMismatch and signals nothing.
  // Blocks until the members are gone and the child is reaped and Done has fired,
  // or a failure. A leader that the table calls gone while it still runs fails with
  // ErrOwnershipUnconfirmed ("process still running after stop").
  base::Error StopWithIdentity(const Identity& identity, std::chrono::nanoseconds grace,
                               std::chrono::nanoseconds poll);
  // CloseWithOptions(0, 0).
  base::Error Close();
  // Stops the group unless the child is done, waits for Done and joins the threads.
  // A failed stop is returned and a later close tries again; once closed, returns
  // null at once.
  base::Error CloseWithOptions(std::chrono::nanoseconds grace, std::chrono::nanoseconds poll);

 private:
  friend base::Result<std::unique_ptr<OwnedProcess>> Start(const StartRequest&, Supervision);
  OwnedProcess(pid_t pid, std::shared_ptr<ProcessTable> table, Identity leader, pid_t groupID,
               int outputBuffer, std::chrono::milliseconds drainDeadline, base::Pipe stopReaders,
               base::Pipe finishReaders);
  base::Error startThreads(launchedChild& launched, base::UniqueFd stdinCopy);
  base::Error abandonStart(const base::Error& cause);
  void runReader(const char* stream, base::UniqueFd source);
  // Queues the event, waiting for room when asked to until the wait is ended; false
  // when it was dropped.
  bool publish(OutputEvent event, bool waitForRoom);
  void waitForExit();
  void awaitReaders();
  void stopReaders();
  void joinThreads();
  base::Error stopLocked(std::chrono::nanoseconds grace, std::chrono::nanoseconds poll);
  base::Error escalate(std::chrono::nanoseconds grace, std::chrono::nanoseconds poll);
  base::Error awaitDone(std::chrono::nanoseconds grace, std::chrono::nanoseconds poll);

  Child child_;
  MemberTable members_;
  const std::chrono::milliseconds drainDeadline_;
  std::shared_ptr<base::Chan<OutputEvent>> events_;
  base::Signal done_;
  std::atomic<int> readers_{0};
  base::Signal readersDone_;
  ExitResult exit_;  // Written by the waiter before done_ fires; read after.
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> queued_{0};  // Chunks queued so far: the consumer's progress.
  std::atomic<int> waitingForRoom_{0};    // Readers waiting for the consumer to take.
  // Ended by a stop or when the readers stop: from then on no reader waits for room.
  const std::pair<base::Context, base::ScopedCancel> roomWait_ =
      base::Scoped(base::WithCancel(base::Context::Background()));
  base::Pipe stopReaders_;  // A byte in it ends every reader and the input copier.
  // A byte in it ends every reader once its stream holds nothing more to read.
  base::Pipe finishReaders_;

  std::mutex stopMu_;  // Serialises Interrupt, stops and closes; before memberMu.
  bool closed_ = false;

  std::mutex joinMu_;  // Held while joining the threads after Done.
  std::vector<std::thread> threads_;
};

}  // namespace velmorrow::internal::nativeproc
