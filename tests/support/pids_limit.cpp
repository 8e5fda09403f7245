/*
 * Creates a group under the pids controller's root, sets its limit and moves the calling thread
 * into it; the destructor undoes both.
 */
#include "support/pids_limit.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>

#include "base/sprintf.h"
#include "base/system/os_error.h"

namespace testsupport {
namespace {

constexpr char kRoot[] = "/sys/fs/cgroup/pids";

base::Error writeText(const std::string& path, const std::string& text) {
  std::ofstream file(path);
  file << text;
  file.flush();
  if (!file) return base::Errorf("write %s: %s", path, text);
  return nullptr;
}

std::string threadID() { return std::to_string(::syscall(SYS_gettid)); }

}  // namespace

base::Result<std::unique_ptr<ThreadPidsLimit>> ThreadPidsLimit::Enter(int max) {
  // The process id plus a per-process counter keeps group names apart across parallel test
  // processes and repeated Enter calls.
  static std::atomic<int> next = 0;
  const std::string group =
      base::Sprintf("%s/quorbel-test-%d-%d", kRoot, static_cast<int>(::getpid()), next++);
  if (::mkdir(group.c_str(), 0700) != 0) return base::Fail(base::PathError("mkdir", group, errno));
  // The object exists before the writes, so if a write fails the destructor still moves the thread
  // back and removes the group.
  std::unique_ptr<ThreadPidsLimit> limit(new ThreadPidsLimit(group));
  TRY(writeText(group + "/pids.max", std::to_string(max)));
  TRY(writeText(group + "/tasks", threadID()));
  return limit;
}

base::Error ThreadPidsLimit::SetMax(int max) {
  return writeText(group_ + "/pids.max", std::to_string(max));
}

ThreadPidsLimit::~ThreadPidsLimit() {
  (void)writeText(std::string(kRoot) + "/tasks", threadID());
  ::rmdir(group_.c_str());
}

}  // namespace testsupport
