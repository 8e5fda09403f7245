/*
 * Spawns a child with its standard input and output on pipes and its standard error on a memfd,
 * and serves tests through the parent's ends. Send and EndInput write to and close the input,
 * NextLine reads the output through a LineReader, and Errors rereads the memfd. Wait and WaitFor
 * reap the child and set reaped_, which stops the destructor from killing and reaping it again.
 */
#include "support/process_under_test.h"

#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include <gtest/gtest.h>

#include "base/processes/signals.h"
#include "base/processes/spawn.h"

namespace testsupport {

ProcessUnderTest::ProcessUnderTest(std::vector<std::string> argv, std::vector<std::string> env) {
  base::IgnoreSIGPIPE();
  auto in = base::MakePipe();
  auto out = base::MakePipe();
  base::UniqueFd err(::memfd_create("stderr", MFD_CLOEXEC));
  EXPECT_TRUE(in && out && err);
  // If setup fails, pid_ stays -1 and the destructor skips both kill and wait.
  if (!in || !out || !err) return;
  base::SpawnRequest request;
  request.Argv = std::move(argv);
  request.Env = std::move(env);
  request.Dir = "/";
  request.Stdin = in->Read.Get();
  request.Stdout = out->Write.Get();
  request.Stderr = err.Get();
  auto pid = base::Spawn(request);
  EXPECT_TRUE(pid) << pid.error().message();
  pid_ = pid ? *pid : -1;
  // The parent keeps only input's write end and output's read end; the child's ends stay in in and
  // out until the constructor returns.
  input_ = std::move(in->Write);
  output_ = std::move(out->Read);
  errors_ = std::move(err);
  lines_.emplace(output_.Get());
}

ProcessUnderTest::~ProcessUnderTest() {
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGKILL);
  (void)Wait();
}

void ProcessUnderTest::Send(const std::string& line) {
  EXPECT_EQ(base::WriteAll(input_.Get(), line + "\n").message(), "");
}

void ProcessUnderTest::EndInput() { input_.Reset(); }

std::optional<std::string> ProcessUnderTest::NextLine(std::chrono::milliseconds wait) {
  return lines_->Next(wait);
}

void ProcessUnderTest::Signal(int signal) {
  // Without a process, a signal to -1 would reach every process this test may signal.
  ASSERT_GT(pid_, 0) << "the process never started";
  EXPECT_EQ(::kill(pid_, signal), 0);
}

int ProcessUnderTest::Wait() {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  // For example, a child ended by SIGKILL (9) gives 137, and one that exits with code 3 gives 3.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::optional<int> ProcessUnderTest::WaitFor(std::chrono::milliseconds bound) {
  // Through syscall(2): glibc's <sys/pidfd.h> lacks C linkage for C++.
  base::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  // If pidfd_open fails, the poll is skipped and Wait blocks without a bound.
  if (pidfd) {
    pollfd ended{.fd = pidfd.Get(), .events = POLLIN, .revents = 0};
    int ready;
    while ((ready = ::poll(&ended, 1, static_cast<int>(bound.count()))) < 0 && errno == EINTR) {
    }
    if (ready != 1) return std::nullopt;
  }
  return Wait();
}

std::string ProcessUnderTest::Errors() const {
  std::string text;
  char buffer[4096];
  ssize_t n;
  // pread at the count already read ignores the file position that the child's writes move, so
  // each call rereads from the start.
  while ((n = ::pread(errors_.Get(), buffer, sizeof buffer, static_cast<off_t>(text.size()))) > 0)
    text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

bool ProcessUnderTest::Maps(std::string_view library) const {
  std::ifstream maps("/proc/" + std::to_string(pid_) + "/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(library) != std::string::npos) return true;
  return false;
}

}  // namespace testsupport
