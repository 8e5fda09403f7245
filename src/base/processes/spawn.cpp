#include "base/processes/spawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "base/processes/child_starts.h"
#include "base/sprintf.h"
#include "base/system/fd.h"
#include "base/system/os_error.h"

extern char** environ;

namespace base {

const Error ErrProgramNotFound = Sentinel("executable file not found in $PATH");

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

// Owns the posix_spawn attribute and file-action objects for one call.
class spawnSetup {
 public:
  spawnSetup() {
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_init(&actions_);
  }
  spawnSetup(const spawnSetup&) = delete;
  spawnSetup& operator=(const spawnSetup&) = delete;
  ~spawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  posix_spawnattr_t* attr() { return &attr_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

// Every signal number, including the two that glibc keeps for itself and that
// sigfillset leaves out: unless they are named for SETSIGDEF, glibc's spawn sets
// them to SIG_IGN in the child, and an ignored disposition survives exec.
void addEverySignal(sigset_t* set) {
  constexpr int kBitsPerWord = 8 * sizeof(set->__val[0]);
  sigemptyset(set);
  for (int sig = 1; sig < NSIG; ++sig)
    set->__val[(sig - 1) / kBitsPerWord] |= 1UL << ((sig - 1) % kBitsPerWord);
}

// A new session (hence a new process group led by the child), every signal back to
// its default action and nothing blocked, whatever this thread had set.
int setAttributes(posix_spawnattr_t* attr) {
  sigset_t none, all;
  sigemptyset(&none);
  addEverySignal(&all);
  if (int rc = posix_spawnattr_setflags(
          attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF))
    return rc;
  if (int rc = posix_spawnattr_setsigmask(attr, &none)) return rc;
  return posix_spawnattr_setsigdefault(attr, &all);
}

// The caller's descriptors may themselves be 0-2 (say, our own stderr given as the
// child's stdout); moving each to a number above 2 first keeps one dup2 from
// overwriting the source of the next.
Error addStandardDescriptors(posix_spawn_file_actions_t* actions, const SpawnRequest& request,
                             std::array<UniqueFd, 3>& copies) {
  const std::array<int, 3> given = {request.Stdin, request.Stdout, request.Stderr};
  for (int target = 0; target < 3; ++target) {
    int fd = given[target];
    int rc;
    if (fd < 0) {
      rc = posix_spawn_file_actions_addopen(actions, target, "/dev/null", O_RDWR, 0);
    } else {
      if (fd < 3) {
        copies[target] = TRY(Duplicate(fd, 3));
        fd = copies[target].Get();
      }
      rc = posix_spawn_file_actions_adddup2(actions, fd, target);
    }
    if (rc != 0) return ErrnoError("posix_spawn_file_actions", rc);
  }
  return nullptr;
}

Error checkDir(const std::string& dir) {
  struct stat info;
  if (::stat(dir.c_str(), &info) != 0) return PathError("chdir", dir, errno);
  if (!S_ISDIR(info.st_mode)) return PathError("chdir", dir, ENOTDIR);
  return nullptr;
}

std::vector<char*> pointers(const std::vector<std::string>& texts) {
  std::vector<char*> result;
  result.reserve(texts.size() + 1);
  for (const std::string& text : texts) result.push_back(const_cast<char*>(text.c_str()));
  result.push_back(nullptr);
  return result;
}

}  // namespace

Result<std::string> LookPath(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  while (!name.empty()) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = std::string(dir) + "/" + std::string(name);
      if (isExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return Fail(Errorf("exec: %q: %w", name, ErrProgramNotFound));
}

Result<pid_t> Spawn(const SpawnRequest& request) {
  if (request.Argv.empty()) return Fail(New("exec: no command"));
  std::string program = TRY(LookPath(request.Argv.front()));
  if (!request.Dir.empty()) TRY(checkDir(request.Dir));

  spawnSetup setup;
  if (int rc = setAttributes(setup.attr())) return Fail(ErrnoError("posix_spawnattr", rc));
  std::array<UniqueFd, 3> copies;
  TRY(addStandardDescriptors(setup.actions(), request, copies));
  if (!request.Dir.empty()) {
    if (int rc = posix_spawn_file_actions_addchdir_np(setup.actions(), request.Dir.c_str()))
      return Fail(ErrnoError("posix_spawn_file_actions", rc));
  }
  // Belt and braces beside O_CLOEXEC: a descriptor opened by a library without it
  // must not reach the child either.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(setup.actions(), 3))
    return Fail(ErrnoError("posix_spawn_file_actions", rc));

  std::vector<char*> argv = pointers(request.Argv);
  std::vector<char*> envp;
  if (request.Env) envp = pointers(*request.Env);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(),
                       request.Env ? envp.data() : environ);
  if (rc == 0) {
    AnnounceChildStart();
    return pid;
  }
  Error cause = PathError("fork/exec", program, rc);
  // The directory was checked above, so a missing file here is the program.
  if (rc == ENOENT) return Fail(WithCauses(cause.message(), {cause, ErrProgramNotFound}));
  return Fail(cause);
}

}  // namespace base
