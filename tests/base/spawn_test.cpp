/*
 * Tests Spawn, which starts a program from a SpawnRequest (argv, optional environment, directory
 * and standard descriptors) and returns its pid or an error. The tests check that the child leads
 * its own session and process group and inherits only descriptors 0 to 2. They also check an empty
 * signal mask and default dispositions, the requested environment and directory, and correct
 * routing of low-numbered descriptors. Failure messages, ErrProgramNotFound, LookPath and the
 * per-start announcement from NextChildStart are covered too.
 */
#include "base/processes/spawn.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include <gtest/gtest.h>

#include "base/concurrency/signal.h"
#include "base/processes/child_starts.h"
#include "base/system/fd.h"
#include "base/system/os_error.h"
#include "support/temp_dir.h"

namespace {

// Builds a request with only argv set, leaving every other field at its default.
base::SpawnRequest command(std::vector<std::string> argv) {
  base::SpawnRequest request;
  request.Argv = std::move(argv);
  return request;
}

struct Finished {
  std::string out;
  // Raw waitpid status, to be decoded with the W* macros.
  int status = 0;
};

// Runs the request with its stdout on a pipe, reads to the end and reaps the child.
Finished runToEnd(base::SpawnRequest request) {
  base::Pipe pipe = base::MakePipe().value();
  // request is a by-value copy, so setting its Stdout leaves the caller's request as it was.
  request.Stdout = pipe.Write.Get();
  auto pid = base::Spawn(request);
  // The parent's write end is closed right after Spawn, so read sees end of file once the child
  // exits rather than blocking forever.
  pipe.Write.Reset();
  EXPECT_TRUE(pid) << pid.error().message();
  if (!pid) return {};
  Finished finished;
  char buffer[4096];
  // read returns 0 at end of file and -1 on error; either one ends the loop.
  ssize_t n;
  while ((n = ::read(pipe.Read.Get(), buffer, sizeof buffer)) > 0) finished.out.append(buffer, n);
  EXPECT_EQ(::waitpid(*pid, &finished.status, 0), *pid);
  return finished;
}

TEST(SpawnTest, ChildLeadsItsOwnSessionAndGroup) {
  // $$ is the shell's own pid, which is the spawned child's pid, and ps prints that process's
  // group and session.
  Finished f = runToEnd(command({"sh", "-c", "echo $$ $(ps -o pgid= -o sid= -p $$)"}));
  std::istringstream fields(f.out);
  long pid, pgid, sid;
  ASSERT_TRUE(fields >> pid >> pgid >> sid) << f.out;
  EXPECT_EQ(pgid, pid);
  EXPECT_EQ(sid, pid);
  // A session different from the test's proves that Spawn started a new one.
  EXPECT_NE(sid, ::getsid(0));
}

// A watcher that took the next start's signal is told of the child; one that takes
// it afterwards waits for the next start, which a failed spawn is not.
TEST(SpawnTest, EachStartIsAnnounced) {
  // Taken before the spawn, so this signal belongs to the start that follows.
  std::shared_ptr<const base::Signal> started = base::NextChildStart();
  EXPECT_FALSE(started->Fired());
  Finished f = runToEnd(command({"true"}));
  EXPECT_EQ(f.status, 0);
  EXPECT_TRUE(started->Fired());

  std::shared_ptr<const base::Signal> next = base::NextChildStart();
  EXPECT_FALSE(next->Fired());
  EXPECT_FALSE(base::Spawn(command({"/nonexistent/program"})));
  EXPECT_FALSE(next->Fired());
}

TEST(SpawnTest, OnlyStandardDescriptorsReachTheChild) {
  // One descriptor that is not close-on-exec, as a careless library might leave.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  // unrelated is kept open across the spawn; neither its descriptors nor leaky may appear in the
  // child.
  base::Pipe unrelated = base::MakePipe().value();
  Finished f = runToEnd(command({"sh", "-c", "ls /proc/$$/fd"}));
  ::close(leaky);
  // ls of /proc/$$/fd lists the shell's open descriptors, and only 0, 1 and 2 may remain.
  EXPECT_EQ(f.out, "0\n1\n2\n");
}

TEST(SpawnTest, ChildStartsWithEmptyMaskAndDefaultDispositions) {
  sigset_t block, previous;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  // The parent blocks SIGINT and SIGTERM and ignores SIGHUP; a plain fork and exec would pass that
  // state to the child.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &previous), 0);
  struct sigaction ignore = {}, previousAction = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &previousAction), 0);
  // The child's own status: a shell's would show the mask it sets around its forks.
  Finished f = runToEnd(command({"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"}));
  ::sigaction(SIGHUP, &previousAction, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  // Both masks are zero: nothing is blocked and nothing is ignored in the child.
  EXPECT_EQ(f.out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(SpawnTest, ChildGetsSIGINTEvenWhenTheStarterBlocksIt) {
  sigset_t block, previous;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &previous), 0);
  // Spawn runs while SIGINT is blocked in this thread, and the old mask comes back before the
  // child is signalled.
  auto pid = base::Spawn(command({"sleep", "30"}));
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_TRUE(pid) << pid.error().message();
  ASSERT_EQ(::kill(*pid, SIGINT), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  // Dying from SIGINT proves the child had the signal unblocked and at its default action.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGINT);
}

TEST(SpawnTest, EnvironmentAndDirectoryAreTheRequests) {
  testsupport::TempDir dir;
  base::SpawnRequest request = command({"/bin/sh", "-c", "echo \"$ONLY:$HOME\"; pwd"});
  // Env replaces the whole environment, so HOME is empty in the child.
  request.Env = std::vector<std::string>{"ONLY=yes"};
  request.Dir = dir.path().string();
  Finished f = runToEnd(request);
  // The line from pwd must be the requested directory.
  EXPECT_EQ(f.out, "yes:\n" + dir.path().string() + "\n");
}

TEST(SpawnTest, StandardDescriptorsGivenAsLowNumbersAreNotMixedUp) {
  // Our own stdout (1) as the child's stderr and the pipe as its stdout: a naive
  // dup2 sequence would send both to the same place.
  base::Pipe pipe = base::MakePipe().value();
  base::Pipe errPipe = base::MakePipe().value();
  // Keeps the real stderr so it can be put back on 2 right after Spawn.
  base::UniqueFd savedErr = base::Duplicate(2).value();
  ASSERT_EQ(::dup2(errPipe.Write.Get(), 2), 2);
  base::SpawnRequest request = command({"sh", "-c", "echo out; echo err >&2"});
  request.Stdout = pipe.Write.Get();
  // At this moment descriptor 2 is errPipe's write end, so the child's err line must arrive there
  // while out goes to pipe.
  request.Stderr = 2;
  auto pid = base::Spawn(request);
  ::dup2(savedErr.Get(), 2);
  pipe.Write.Reset();
  // Both write ends are closed in the parent, leaving the child with the only copies.
  errPipe.Write.Reset();
  ASSERT_TRUE(pid);
  char buffer[64];
  ssize_t n = ::read(pipe.Read.Get(), buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, n > 0 ? n : 0), "out\n");
  n = ::read(errPipe.Read.Get(), buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, n > 0 ? n : 0), "err\n");
  int status;
  ::waitpid(*pid, &status, 0);
}

TEST(SpawnTest, Failures) {
  testsupport::TempDir dir;
  struct Case {
    const char* name;
    base::SpawnRequest request;
    std::string want;
    bool notFound;
  };
  // notFound marks the failures that must match ErrProgramNotFound: a name missing from PATH and a
  // missing absolute path. A missing directory does not match, nor does a directory given as the
  // program, which exec refuses with permission denied.
  const Case cases[] = {
      {"NoArguments", {}, "exec: no command", false},
      {"NotOnPath", command({"quorbel-no-such-program"}),
       "exec: \"quorbel-no-such-program\": executable file not found in $PATH", true},
      {"MissingPath", command({"/nonexistent/prog"}),
       "fork/exec /nonexistent/prog: no such file or directory", true},
      {"MissingDir",
       [] {
         base::SpawnRequest request = command({"true"});
         request.Dir = "/nonexistent/dir";
         return request;
       }(),
       "chdir /nonexistent/dir: no such file or directory", false},
      {"NotExecutable", command({dir.path().string()}),
       "fork/exec " + dir.path().string() + ": permission denied", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pid = base::Spawn(c.request);
    ASSERT_FALSE(pid);
    EXPECT_EQ(pid.error().message(), c.want);
    EXPECT_EQ(base::Is(pid.error(), base::ErrProgramNotFound), c.notFound);
  }
}

TEST(LookPathTest, SkipsRelativeEntriesAndNonExecutables) {
  testsupport::TempDir dir;
  std::string plain = (dir.path() / "tool").string();
  // Created with mode 0600, so the file exists but is not executable.
  ASSERT_TRUE(base::Open(plain, O_WRONLY | O_CREAT, 0600));
  const char* saved = std::getenv("PATH");
  // The empty entry, "." and "bin" are relative, so LookPath must skip them; the first lookup of
  // tool then finds no executable.
  std::string savedPath = saved ? saved : "";
  ::setenv("PATH", (":.:bin:" + dir.path().string() + ":/bin").c_str(), 1);
  auto tool = base::LookPath("tool");
  auto sh = base::LookPath("sh");
  ::chmod(plain.c_str(), 0700);
  // After chmod to 0700, the same lookup finds the file in the temp dir.
  auto executable = base::LookPath("tool");
  ::setenv("PATH", savedPath.c_str(), 1);
  EXPECT_TRUE(!tool && base::Is(tool.error(), base::ErrProgramNotFound));
  // sh is found through the /bin entry that follows the temp dir.
  EXPECT_EQ(sh.value_or(""), "/bin/sh");
  EXPECT_EQ(executable.value_or(""), plain);
  // A name that contains a slash is returned as given, without a PATH search.
  EXPECT_EQ(base::LookPath("./x").value_or(""), "./x");
}

}  // namespace
