/*
 * As root, gives files to uid and gid 65534 and runs test code in a forked child that drops to
 * that user; otherwise both leave ownership and identity as they are.
 */
#include "support/unprivileged.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace testsupport {
namespace {

constexpr uid_t kNobody = 65534;

void giveOne(const std::filesystem::path& path) {
  if (::lchown(path.c_str(), kNobody, kNobody) == 0) return;
  std::perror(("lchown " + path.string()).c_str());
  std::abort();
}

}  // namespace

uid_t UnprivilegedUID() { return ::geteuid() == 0 ? kNobody : ::geteuid(); }

void GiveToUnprivileged(const std::filesystem::path& path) {
  if (::geteuid() != 0) return;
  giveOne(path);
  // symlink_status keeps a link to a folder from being walked as a folder, and lchown gives the
  // links themselves.
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(path))) return;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path))
    giveOne(entry.path());
}

pid_t StartUnprivileged(const std::function<bool()>& body) {
  pid_t child = ::fork();
  if (child != 0) return child;
  // Groups and gid are dropped before the uid: once setresuid has dropped root, the child could no
  // longer change them.
  if (::geteuid() == 0 &&
      (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
       ::setresuid(kNobody, kNobody, kNobody) != 0))
    ::_exit(2);
  ::_exit(body() ? 0 : 1);
}

bool RunsUnprivileged(const std::function<bool()>& body) {
  pid_t child = StartUnprivileged(body);
  if (child < 0) return false;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0)
    if (errno != EINTR) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace testsupport
