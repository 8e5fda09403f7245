// Entry point of quorbel-worker-next: picks the subcommand and maps its outcome to an
// exit code.
#include <cstdio>
#include <string_view>

#include "cmd/quorbel-worker-next/version.h"

int main(int argc, char** argv) {
  if (argc == 2) {
    std::string_view command = argv[1];
    if (command == "version" || command == "--version") {
      std::printf("%s\n", cmd::kVersion);
      return 0;
    }
  }
  std::fprintf(stderr, "quorbel-worker: unknown command\n");
  return 1;
}
