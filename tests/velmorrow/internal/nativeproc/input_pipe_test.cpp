// An agent's input pipe: which end blocks, and an agent that reads what the worker
// writes until the worker closes its end.
#include "velmorrow/internal/nativeproc/input_pipe.h"

#include <fcntl.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "base/system/fd.h"
#include "velmorrow/internal/nativeproc/test_helpers.h"

namespace velmorrow::internal::nativeproc {
namespace {

bool blocks(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) == 0; }

TEST(InputPipeTest, OnlyTheAgentsEndBlocks) {
  base::Result<base::Pipe> pipe = MakeInputPipe();
  ASSERT_TRUE(pipe.has_value()) << pipe.error().message();
  EXPECT_TRUE(blocks(pipe->Read.Get()));
  EXPECT_FALSE(blocks(pipe->Write.Get()));
}

TEST(InputPipeTest, AgentReadsUntilTheWorkerClosesItsEnd) {
  base::Result<base::Pipe> pipe = MakeInputPipe();
  ASSERT_TRUE(pipe.has_value()) << pipe.error().message();
  base::Result<std::unique_ptr<OwnedProcess>> process =
      StartWithInput(testing_support::shell("cat; echo done"), std::move(pipe->Read));
  ASSERT_TRUE(process.has_value()) << process.error().message();
  ASSERT_FALSE(base::WriteAll(pipe->Write.Get(), "hello\n"));
  pipe->Write.Reset();
  std::map<std::string, std::string> out = testing_support::collect(**process);
  EXPECT_EQ(out["stdout"], "hello\ndone\n");
  EXPECT_EQ((*process)->Wait().ExitCode, 0);
}

}  // namespace
}  // namespace velmorrow::internal::nativeproc
