// Starting the journal_writer child program and reading its one-line reports, for
// the journal's lock and crash tests.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "base/processes/spawn.h"
#include "base/system/fd.h"

namespace workerhttp::testing_support {

// One journal_writer process; killed and reaped by its owner's destructor.
class WriterChild {
 public:
  WriterChild(const std::string& mode, const std::string& journal) {
    auto in = base::MakePipe();
    auto out = base::MakePipe();
    if (!in || !out) {
      ADD_FAILURE() << "pipe";
      return;
    }
    base::SpawnRequest request;
    request.Argv = {JOURNAL_WRITER_PATH, mode, journal};
    request.Stdin = in->Read.Get();
    request.Stdout = out->Write.Get();
    auto pid = base::Spawn(request);
    if (!pid) {
      ADD_FAILURE() << pid.error().message();
      return;
    }
    pid_ = *pid;
    stdin_ = std::move(in->Write);
    stdout_ = std::move(out->Read);
  }
  WriterChild(const WriterChild&) = delete;
  WriterChild& operator=(const WriterChild&) = delete;
  ~WriterChild() {
    if (pid_ > 0) Kill();
  }

  // The next line the child prints, without its newline; "" when it ends first or
  // stays silent for a generous 60 s.
  std::string ReadLine() {
    std::string line;
    char c;
    for (;;) {
      pollfd ready{.fd = stdout_.Get(), .events = POLLIN, .revents = 0};
      if (::poll(&ready, 1, 60000) <= 0) return line;
      if (::read(stdout_.Get(), &c, 1) != 1 || c == '\n') return line;
      line += c;
    }
  }
  // Ends its standard input and waits for it; returns its exit status.
  int CloseInputAndWait() {
    stdin_.Reset();
    return Wait();
  }
  // SIGKILL, then reap.
  void Kill() {
    ::kill(pid_, SIGKILL);
    (void)Wait();
  }
  int Wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  base::UniqueFd stdin_;
  base::UniqueFd stdout_;
};

}  // namespace workerhttp::testing_support
