// The /proc answers against ps itself, on live processes: the member table must
// read the same identities and group listings whichever of the two it is given.
#include <sys/syscall.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/text/strings.h"
#include "velmorrow/internal/nativeproc/process.h"
#include "velmorrow/internal/nativeproc/process_table.h"
#include "velmorrow/internal/nativeproc/test_helpers.h"

namespace velmorrow::internal::nativeproc {
namespace {

using testing_support::mustStart;
using testing_support::readUntil;
using testing_support::shell;

PsOutput ask(ProcessTable& table, const std::vector<std::string>& args) {
  base::Result<PsOutput> out = table.RunPs(args);
  // A failed run is recorded here and an empty PsOutput is returned, so the caller's comparisons
  // still run and report.
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message());
  return out ? *out : PsOutput{};
}

void expectSameAnswer(const std::vector<std::string>& args) {
  SCOPED_TRACE(::testing::PrintToString(args));
  PsOutput fromPs = ask(*PsProcessTable(), args);
  PsOutput fromProc = ask(*ProcFsProcessTable(), args);
  // All three parts must agree byte for byte, so the /proc table has to reproduce ps's padding,
  // exit code and error text exactly.
  EXPECT_EQ(fromProc.ExitCode, fromPs.ExitCode);
  EXPECT_EQ(fromProc.Stdout, fromPs.Stdout);
  EXPECT_EQ(fromProc.Stderr, fromPs.Stderr);
}

// The listing's lines about one process group (ps lists itself too, and other
// processes come and go between two listings).
std::vector<std::string> groupLines(const std::string& listing, int group) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < listing.size()) {
    size_t end = listing.find('\n', start);
    std::string line = listing.substr(start, end - start);
    std::vector<std::string> fields = base::Fields(line);
    // Only three-field lines whose second field (the group) equals `group` are kept. Sorting
    // removes any difference in listing order between the two tables.
    if (fields.size() == 3 && fields[1] == std::to_string(group)) lines.push_back(line);
    // A final line with no newline is still examined, because substr with npos takes the rest.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST(ProcFsTableTest, AnswersAsPsDoesForLiveProcesses) {
  std::unique_ptr<OwnedProcess> process =
      mustStart(shell("sleep 30 & a=$!; nice -n 5 sleep 30 & echo a=$a b=$! end; wait"));
  ASSERT_NE(process, nullptr);
  std::string seen = readUntil(*process, "end");
  int leader = process->LeaderIdentity().PID;
  int first = std::atoi(seen.substr(seen.find("a=") + 2).c_str());
  int niced = std::atoi(seen.substr(seen.find("b=") + 2).c_str());
  // Pid 1 adds a process this test did not start.
  for (int pid : {leader, first, niced, 1}) {
    expectSameAnswer({"-o", "lstart=", "-p", std::to_string(pid)});
    expectSameAnswer({"-o", "stat=", "-p", std::to_string(pid)});
  }
  expectSameAnswer({"-o", "lstart=", "-p", std::to_string(getpid())});
  PsOutput psListing = ask(*PsProcessTable(), {"-eo", "pid=,pgid=,sid="});
  PsOutput procListing = ask(*ProcFsProcessTable(), {"-eo", "pid=,pgid=,sid="});
  // The group holds exactly the shell and its two sleeps. The ps run comes from this test process,
  // so it is outside the group.
  EXPECT_EQ(groupLines(procListing.Stdout, leader).size(), 3u);
  EXPECT_EQ(groupLines(procListing.Stdout, leader), groupLines(psListing.Stdout, leader));
  EXPECT_EQ(process->Close().message(), "");
}

TEST(ProcFsTableTest, AThreadOrAMissingIdIsNoProcess) {
  std::promise<long> tid;
  std::promise<void> release;
  // The thread stays alive, waiting on `release`, so its id remains a live thread id while both
  // tables are queried.
  std::thread thread([&] {
    tid.set_value(syscall(SYS_gettid));
    release.get_future().wait();
  });
  std::string threadID = std::to_string(tid.get_future().get());
  for (const std::string& pid : {threadID, std::string("99999999")}) {
    for (const char* form : {"lstart=", "stat="}) {
      expectSameAnswer({"-o", form, "-p", pid});
      // A thread id is not a process to the /proc table. It answers like ps for a missing id, with
      // exit status 1.
      EXPECT_EQ(ask(*ProcFsProcessTable(), {"-o", form, "-p", pid}).ExitCode, 1);
    }
  }
  // The thread must be released before the join, or the join would never return.
  release.set_value();
  thread.join();
}

TEST(ProcFsTableTest, RefusesOtherForms) {
  // A format outside the supported ones fails with an error quoting the whole command, rather than
  // giving a ps-like answer.
  base::Result<PsOutput> out = ProcFsProcessTable()->RunPs({"-o", "comm=", "-p", "1"});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "process table: unsupported form ps -o comm= -p 1");
}

}  // namespace
}  // namespace velmorrow::internal::nativeproc
