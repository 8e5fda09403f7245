#include "velmorrow/internal/nativeproc/process.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/sprintf.h"
#include "base/system/os_error.h"
#include "velmorrow/internal/nativeproc/errors.h"
#include "velmorrow/internal/nativeproc/group_recorder.h"
#include "velmorrow/internal/nativeproc/orphan_reaper.h"
#include "velmorrow/internal/nativeproc/platform_posix.h"
#include "velmorrow/internal/nativeproc/process_table.h"
#include "velmorrow/internal/nativeproc/stream_io.h"

namespace velmorrow::internal::nativeproc {
namespace {

constexpr int kDefaultOutputBuffer = 64;
// How many drain deadlines in a row a consumer may take nothing while a reader waits
// for room, once the group is gone. More than one, so that a consumer the machine's
// load holds back for a moment is not taken for one that stopped reading.
constexpr int kStalledWindows = 2;
constexpr int kMaxOutputBuffer = 1024;

base::Error checkRequest(const StartRequest& request) {
  if (request.Argv.empty() || request.Argv.front().empty()) {
    return base::Errorf("%w: argv is empty", ErrInvalidStart);
  }
  for (const std::string& arg : request.Argv) {
    if (arg.find('\0') != std::string::npos) {
      return base::Errorf("%w: argv contains NUL", ErrInvalidStart);
    }
  }
  if (request.Directory.empty()) return nullptr;
  struct stat info {};
  if (stat(request.Directory.c_str(), &info) != 0) {
    return base::Errorf("%w: working directory: %v", ErrInvalidStart,
                        base::PathError("stat", request.Directory, errno));
  }
  if (!S_ISDIR(info.st_mode)) {
    return base::Errorf("%w: working directory: %v", ErrInvalidStart, "not a directory");
  }
  return nullptr;
}

// The exact environment the child gets: each name once, its last value winning,
// in the order of those last entries.
base::Result<std::vector<std::string>> childEnvironment(const std::vector<std::string>& entries) {
  std::map<std::string, size_t> last;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].find('\0') != std::string::npos) {
      return base::Fail(base::Errorf("%w: start: %v", ErrInvalidStart,
                                     "exec: environment variable contains NUL"));
    }
    last[entries[i].substr(0, entries[i].find('='))] = i;
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (last[entries[i].substr(0, entries[i].find('='))] == i) out.push_back(entries[i]);
  }
  return out;
}

base::Result<preparedCommand> prepare(const StartRequest& request) {
  preparedCommand command{request.Argv, request.Directory, std::nullopt};
  if (!request.Environment.empty())
    command.Environment = TRY(childEnvironment(request.Environment));
  return command;
}

struct confirmedOwnership {
  Identity Leader;
  pid_t GroupID = 0;
};

base::Result<confirmedOwnership> capturePlatform(ProcessTable& table, pid_t pid) {
  Captured leader = TRY(posixIdentity(table, pid));
  pid_t group = TRY(readGroupID(pid));
  if (group != pid) return base::Fail(base::New("child was not placed in its own process group"));
  return confirmedOwnership{leader.ID, group};
}

ExitResult exitResult(const base::Result<int>& status) {
  if (!status) return {-1, status.error()};
  auto detail = std::make_shared<ExitError>();
  int code = -1;
  if (WIFEXITED(*status)) {
    code = WEXITSTATUS(*status);
    if (code == 0) return {0, nullptr};
    detail->Status = code;
  } else if (WIFSIGNALED(*status)) {
    detail->Signal = WTERMSIG(*status);
    detail->CoreDumped = WCOREDUMP(*status);
  } else {
    return {-1, base::Errorf("unexpected wait status %d", *status)};
  }
  return {code, base::Error(std::move(detail))};
}

// Makes the read end of `pipe` readable, for every reader that polls it.
void wake(const base::Pipe& pipe) {
  char byte = 1;
  while (write(pipe.Write.Get(), &byte, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace

int OutputQueueCapacity(int requested) {
  if (requested <= 0) return kDefaultOutputBuffer;
  return std::min(requested, kMaxOutputBuffer);
}

base::Result<std::unique_ptr<OwnedProcess>> Start(const StartRequest& request,
                                                  Supervision supervision) {
  TRY(checkRequest(request));
  preparedCommand command = TRY(prepare(request));
  base::Result<base::Pipe> stopReaders = base::MakePipe();
  if (!stopReaders)
    return base::Fail(base::Errorf("%w: start: %v", ErrInvalidStart, stopReaders.error()));
  base::Result<base::Pipe> finishReaders = base::MakePipe();
  if (!finishReaders)
    return base::Fail(base::Errorf("%w: start: %v", ErrInvalidStart, finishReaders.error()));
  base::UniqueFd stdinCopy;
  if (request.UsePTY && request.Stdin >= 0) {
    base::Result<base::UniqueFd> copy = base::Duplicate(request.Stdin);
    if (!copy) return base::Fail(base::Errorf("%w: start: %v", ErrInvalidStart, copy.error()));
    stdinCopy = std::move(*copy);
  }
  launchedChild launched = request.UsePTY ? TRY(launchWithTerminal(command))
                                          : TRY(launchWithPipes(command, request.Stdin));
  std::shared_ptr<ProcessTable> table =
      supervision.Table ? supervision.Table : SystemProcessTable();
  base::Result<confirmedOwnership> owned = capturePlatform(*table, launched.PID);
  if (!owned) {
    closeGate(launched);  // The child ends without running the program.
    launched.Outputs.clear();
    base::Error cause = base::Errorf("%w: after start: %v", ErrOwnershipUnconfirmed, owned.error());
    return base::Fail(base::Error(std::make_shared<OwnershipError>(
        std::move(cause), std::make_shared<orphanReaper>(launched.PID))));
  }
  // The group is recorded while its leader still waits at the gate, so that it is
  // known before it runs anything, however soon the worker dies.
  if (base::Error err = recordGroup(launched.PID)) {
    abandonChild(launched);
    return base::Fail(base::Errorf("%w: record process group: %v", ErrInvalidStart, err));
  }
  TRY(releaseChild(launched, command));
  std::unique_ptr<OwnedProcess> process(
      new OwnedProcess(launched.PID, std::move(table), owned->Leader, owned->GroupID,
                       OutputQueueCapacity(request.OutputBuffer), supervision.DrainDeadline,
                       std::move(*stopReaders), std::move(*finishReaders)));
  TRY(process->startThreads(launched, std::move(stdinCopy)));
  return process;
}

OwnedProcess::OwnedProcess(pid_t pid, std::shared_ptr<ProcessTable> table, Identity leader,
                           pid_t groupID, int outputBuffer, std::chrono::milliseconds drainDeadline,
                           base::Pipe stopReaders, base::Pipe finishReaders)
    : child_(pid),
      members_(std::move(table), std::move(leader), groupID),
      drainDeadline_(drainDeadline),
      events_(base::MakeChan<OutputEvent>(static_cast<size_t>(outputBuffer))),
      stopReaders_(std::move(stopReaders)),
      finishReaders_(std::move(finishReaders)) {}

OwnedProcess::~OwnedProcess() {
  if (Close()) {
    // The leader is still our unreaped child, so its id cannot belong to anyone else.
    child_.SignalUnlessReaped(SIGKILL);
    stopReaders();
  }
  joinThreads();
}

base::Error OwnedProcess::startThreads(launchedChild& launched, base::UniqueFd stdinCopy) {
  bool copiesInput = stdinCopy && launched.TerminalInput;
  if (copiesInput) {
    if (base::Error err = base::SetNonBlocking(launched.TerminalInput.Get())) {
      return abandonStart(err);
    }
  }
  readers_ = static_cast<int>(launched.Outputs.size());
  try {
    for (outputSource& output : launched.Outputs) {
      threads_.emplace_back([this, stream = output.Stream, fd = std::move(output.Fd)]() mutable {
        runReader(stream, std::move(fd));
      });
    }
    if (copiesInput) {
      threads_.emplace_back(
          [this, input = std::move(stdinCopy), terminal = std::move(launched.TerminalInput)] {
            copyInput(input.Get(), terminal.Get(), stopReaders_.Read.Get());
          });
    }
    threads_.emplace_back([this] { waitForExit(); });
  } catch (const std::system_error& err) {
    return abandonStart(base::New(err.what()));
  }
  return nullptr;
}

base::Error OwnedProcess::abandonStart(const base::Error& cause) {
  // Without its threads the process cannot be supervised: end it now. The leader
  // is our unreaped child, so the kill cannot reach anyone else.
  child_.SignalUnlessReaped(SIGKILL);
  stopReaders();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
  exit_ = exitResult(child_.Reap());
  events_->Close();
  done_.Fire();
  return base::Errorf("%w: start: %v", ErrInvalidStart, cause);
}

void OwnedProcess::runReader(const char* stream, base::UniqueFd source) {
  // A lost chunk would cut a message of the agent's protocol, but only a line of its
  // log.
  bool waitForRoom = std::string_view(stream) != "stderr";
  bool lost = false;
  readStream(stream, source.Get(), stopReaders_.Read.Get(), finishReaders_.Read.Get(),
             [&](OutputEvent event) {
               event.AfterLoss = lost;
               lost = !publish(std::move(event), waitForRoom);
             });
  // A stream that ends after dropped chunks ends torn, and no later chunk would say so.
  if (lost) (void)publish({stream, {}, nullptr, /*AfterLoss=*/true}, /*waitForRoom=*/true);
  source.Reset();
  if (readers_.fetch_sub(1) == 1) readersDone_.Fire();
}

bool OwnedProcess::publish(OutputEvent event, bool waitForRoom) {
  base::Error err;
  if (waitForRoom) {
    waitingForRoom_.fetch_add(1);
    err = events_->Send(roomWait_.first, std::move(event));
    waitingForRoom_.fetch_sub(1);
  } else {
    err = events_->TrySend(std::move(event));
  }
  if (!err) {
    queued_.fetch_add(1);
    return true;
  }
  dropped_.fetch_add(1);
  return false;
}

void OwnedProcess::waitForExit() {
  child_.WaitExited();
  // Until it is reaped the leader holds the group: whatever it left running in the
  // group is recorded now, so that a close still finds it after the reaping.
  (void)members_.Refresh(/*strict=*/false);  // A failure leaves the members known so far.
  awaitReaders();
  exit_ = exitResult(child_.Reap());
  events_->Close();
  stopReaders();  // Ends the input copier, if any.
  done_.Fire();
}

void OwnedProcess::awaitReaders() {
  std::uint64_t queued = queued_.load();
  bool finishing = false;
  int stalled = 0;
  for (;;) {
    if (readersDone_.WaitUntil(std::chrono::steady_clock::now() + drainDeadline_)) return;
    const std::uint64_t queuedNow = queued_.load();
    const bool taken = std::exchange(queued, queuedNow) != queuedNow;
    if (members_.OthersInGroup()) continue;
    if (!finishing) {
      // The group is gone, so all it wrote is in its pipes already: each reader takes
      // what its pipe holds and ends there, even where a descendant that left the group
      // holds the pipe open. What that one writes is not ours to wait for.
      finishing = true;
      wake(finishReaders_);
    }
    // A consumer that takes nothing while a reader waits for room would hold the
    // process forever: it is given up on after kStalledWindows drain deadlines, and
    // what finds no room from then on is dropped.
    stalled = taken || waitingForRoom_.load() == 0 ? 0 : stalled + 1;
    if (stalled < kStalledWindows) continue;
    stopReaders();
    readersDone_.Wait();
    return;
  }
}

void OwnedProcess::stopReaders() {
  roomWait_.second.Cancel();  // What finds no room from now on is dropped.
  wake(stopReaders_);
}

void OwnedProcess::joinThreads() {
  std::lock_guard lock(joinMu_);
  for (std::thread& thread : threads_) {
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  }
}

ExitResult OwnedProcess::Wait() const {
  done_.Wait();
  return exit_;
}

}  // namespace velmorrow::internal::nativeproc
