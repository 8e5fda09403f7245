// The real executable: its output and exit code for the subcommands it has.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/concurrency/context.h"
#include "base/processes/exec.h"

namespace {

// Runs the executable at WORKER_PATH with the given arguments appended, under an empty environment
// so no variable from the test runner can change its output; a failed launch marks the test failed
// and yields a default Output, so later checks fail instead of reading an empty result.
base::exec::Output runWorker(std::vector<std::string> arguments) {
  base::exec::Command command;
  command.Argv = {WORKER_PATH};
  command.Argv.insert(command.Argv.end(), arguments.begin(), arguments.end());
  command.Env = std::vector<std::string>{};
  base::Result<base::exec::Output> output = base::exec::Run(base::Context::Background(), command);
  EXPECT_TRUE(output) << output.error().message();
  return output.value_or(base::exec::Output{});
}

TEST(MainTest, VersionPrintsTheReleaseAndExitsZero) {
  // Both spellings must give the same release line, with nothing on stderr.
  for (const char* spelling : {"version", "--version"}) {
    base::exec::Output output = runWorker({spelling});
    EXPECT_EQ(output.ExitCode, 0);
    EXPECT_EQ(output.Stdout, "0.1.224\n");
    EXPECT_EQ(output.Stderr, "");
  }
}

TEST(MainTest, AnythingElsePrintsTheUsageAndExitsOne) {
  // No arguments, an unknown word, and `version` with an extra argument all get the usage line and
  // exit 1, not the exit 2 the auxiliary subcommands use.
  const std::vector<std::vector<std::string>> cases = {{}, {"bogus"}, {"version", "x"}};
  for (const auto& arguments : cases) {
    base::exec::Output output = runWorker(arguments);
    EXPECT_EQ(output.ExitCode, 1);
    EXPECT_EQ(output.Stdout, "");
    EXPECT_EQ(output.Stderr,
              "quorbel-worker: usage: quorbel-worker "
              "{run|mcp-serve|codex-baseline|reconcile-update-journal|version}\n");
  }
}

TEST(MainTest, ExtraArgumentsOfAnAuxiliarySubcommandAreAUsageFault) {
  // Each subcommand names itself in the message and exits 2.
  for (const char* subcommand : {"mcp-serve", "codex-baseline"}) {
    base::exec::Output output = runWorker({subcommand, "x"});
    EXPECT_EQ(output.ExitCode, 2);
    EXPECT_EQ(output.Stderr,
              std::string("quorbel-worker: ") + subcommand + " takes no arguments\n");
  }
}

}  // namespace
