// The fake backend run as its own program, as end-to-end and crash tests start it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "base/http/client.h"
#include "base/processes/spawn.h"
#include "base/system/fd.h"
#include "support/temp_dir.h"

namespace fakebackend {
namespace {

// Reads one line from fd (blocking); empty at end of input.
std::string readLine(int fd) {
  // Reads one byte at a time so that nothing past the newline is taken from the pipe.
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

int waitExit(pid_t pid) {
  int status = 0;
  // Retries a wait that a signal interrupted. A child ended by a signal gives -1, which no exit
  // status can equal.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(FakeBackendProgramTest, ServesUntilSIGTERMThenDumpsItsState) {
  testsupport::TempDir dir;
  auto out = base::MakePipe();
  ASSERT_TRUE(out.has_value());
  base::SpawnRequest request;
  // Port 0 lets the program pick a free port; the URL is learned from its printed line.
  request.Argv = {FAKE_BACKEND_PROGRAM, "--port", "0", "--state-dir", dir.path().string()};
  request.Stdout = out->Write.Get();
  auto pid = base::Spawn(request);
  ASSERT_TRUE(pid.has_value()) << pid.error().message();
  // Closes this process's copy of the write end, so readLine sees end of input if the child exits
  // without printing, instead of blocking for ever.
  out->Write.Reset();
  std::string line = readLine(out->Read.Get());
  const std::string prefix = "fake-backend listening on ";
  ASSERT_TRUE(line.starts_with(prefix)) << line;
  std::string url = line.substr(prefix.size());

  base::http::Client http;
  base::http::Request put;
  put.Method = "PUT";
  put.URL = url + "/_fake/files/f1";
  put.Body = "hello";
  auto stored = http.Do(base::Context::Background(), put);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->Status, 200);
  base::http::Request get;
  get.URL = url + "/me/files/f1/content";
  auto fetched = http.Do(base::Context::Background(), get);
  ASSERT_TRUE(fetched.has_value());
  EXPECT_EQ(fetched->Body, "hello");

  // SIGTERM ends the program's wait, and it must then stop, dump its state and exit 0.
  ASSERT_EQ(::kill(*pid, SIGTERM), 0);
  EXPECT_EQ(waitExit(*pid), 0);
  // The dump must show f1 with size 5, the length of "hello" stored through the control route.
  std::ifstream state(dir.path() / "state.json");
  std::string text((std::istreambuf_iterator<char>(state)), std::istreambuf_iterator<char>());
  EXPECT_EQ(nlohmann::json::parse(text)["files"]["f1"]["size"], 5);
}

TEST(FakeBackendProgramTest, BadFlagsExitWithUsage) {
  // A non-numeric port, an unknown flag and a flag with no value each end with usage's exit status
  // 2.
  for (auto argv : {std::vector<std::string>{FAKE_BACKEND_PROGRAM, "--port", "x"},
                    std::vector<std::string>{FAKE_BACKEND_PROGRAM, "--bogus", "1"},
                    std::vector<std::string>{FAKE_BACKEND_PROGRAM, "--port"}}) {
    SCOPED_TRACE(argv.back());
    base::SpawnRequest request;
    request.Argv = argv;
    auto pid = base::Spawn(request);
    ASSERT_TRUE(pid.has_value());
    EXPECT_EQ(waitExit(*pid), 2);
  }
}

}  // namespace
}  // namespace fakebackend
