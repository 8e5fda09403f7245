// Running a piece of a test as an unprivileged user, so that permission bits bind it as
// they bind a user's own process: as root (where they bind nothing) the piece runs in a
// child process that has dropped to another user first.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>

namespace testsupport {

// The user an unprivileged piece runs as: 65534 ("nobody") when this process is root,
// this process's own user otherwise.
uid_t UnprivilegedUID();

// Gives `path` and everything below it, links themselves included, to UnprivilegedUID()
// (and its group); nothing to do when this process is not root. Aborts the test run on
// failure.
void GiveToUnprivileged(const std::filesystem::path& path);

// Starts `body` in a forked child as UnprivilegedUID() and gives the child's pid, for the
// caller to wait for (or kill) and reap; the child ends with 0 when `body` returned true,
// 1 when it returned false, 2 when it could not drop its privileges. -1 when fork failed.
// The child runs only `body` and then _exit()s: call it while this process runs no other
// thread that could hold a lock `body` needs.
pid_t StartUnprivileged(const std::function<bool()>& body);

// Runs `body` in a forked child as UnprivilegedUID() and gives what it returned; false
// when the child could not drop its privileges or did not end by returning. Blocks until
// the child ends. The child runs only `body` and then _exit()s: call it while this process
// runs no other thread that could hold a lock `body` needs.
bool RunsUnprivileged(const std::function<bool()>& body);

}  // namespace testsupport
