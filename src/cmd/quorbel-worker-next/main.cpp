// Entry point of quorbel-worker-next: runs the subcommand and ends the process with
// the exit code its outcome maps to.
#include <cstdio>
#include <string>
#include <vector>

#include "cmd/quorbel-worker-next/exits/exit_code.h"
#include "cmd/quorbel-worker-next/exits/exit_records.h"
#include "cmd/quorbel-worker-next/run.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  base::Error failure = cmd::run(arguments);
  std::fflush(stdout);
  cmd::exitRecorder recorder(cmd::exitRecordEnvironment::FromProcess(), {});
  return cmd::exitCodeFor(failure, recorder);
}
