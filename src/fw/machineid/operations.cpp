/*
 * Supplies the real platform behaviour behind machineid's operation slots: the compile-time OS
 * name, getenv, bounded reads of regular files, command output through base::exec, home-folder
 * lookup and hardwareNode. Ops keeps one process-wide Operations, built from DefaultOperations on
 * first use, and reassigning its fields changes what every later machineid call sees.
 */
#include "fw/machineid/operations.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/processes/exec.h"
#include "base/sprintf.h"
#include "base/system/fd.h"
#include "base/system/os_error.h"
#include "fw/machineid/hardware_node.h"

namespace machineid {
namespace {

// Identity files are tens of bytes; a bound keeps a stray huge file from costing
// start-up its memory.
constexpr std::size_t kMaxFileSize = 1 << 20;

// Non-blocking open, so a pipe planted at the path cannot hang start-up; only a
// regular file is read.
base::Result<std::string> readRegularFile(const std::string& path) {
  // TRY hands an open failure back unchanged.
  base::UniqueFd fd = TRY(base::Open(path, O_RDONLY | O_NONBLOCK));
  struct stat status {};
  // fstat checks the descriptor that was actually opened, not the path, which could name something
  // else by now.
  if (::fstat(fd.Get(), &status) != 0) return base::Fail(base::PathError("stat", path, errno));
  if (!S_ISREG(status.st_mode)) return base::Fail(base::Errorf("%s is not a regular file", path));
  auto content = base::ReadAll(fd.Get(), kMaxFileSize, path);
  // Going over kMaxFileSize reports "path is too large". Other read failures pass through as they
  // are.
  if (!content && base::Is(content.error(), base::ErrReadLimit))
    return base::Fail(base::Errorf("%s is too large", path));
  return content;
}

// $HOME, else the password database's entry for the effective user.
base::Result<std::string> homeDir() {
  // An empty HOME counts as unset.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no suggested size, and a 16384-byte buffer is used then.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  int err = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
  // getpwuid_r reports failure through its return value, not through errno.
  if (err != 0) return base::Fail(base::ErrnoError("look up home folder", err));
  // When the user has no entry, err is 0 and found stays null.
  if (found == nullptr || found->pw_dir == nullptr)
    return base::Fail(base::New("home folder is not known"));
  return std::string(found->pw_dir);
}

}  // namespace

Operations DefaultOperations() {
  Operations ops;
  ops.OS = [] {
#if defined(__APPLE__)
    return std::string("darwin");
#elif defined(__linux__)
    return std::string("linux");
#else
    return std::string("other");
#endif
  };
  ops.LookupEnv = [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  ops.ReadFile = readRegularFile;
  ops.Output = [](const base::Context& ctx,
                  const std::vector<std::string>& argv) -> base::Result<std::string> {
    base::exec::Command command;
    command.Argv = argv;
    base::exec::Output output = TRY(base::exec::Run(ctx, command));
    // A run that completed but exited non-zero still becomes a failure here.
    if (base::Error err = base::exec::ExitError(output)) return base::Fail(err);
    return std::move(output.Stdout);
  };
  ops.HomeDir = homeDir;
  ops.HardwareNode = hardwareNode;
  return ops;
}

Operations& Ops() {
  // A function-local static is built once, on the first call, even when first calls race, and
  // later assignments through the returned reference persist.
  static Operations ops = DefaultOperations();
  return ops;
}

}  // namespace machineid
