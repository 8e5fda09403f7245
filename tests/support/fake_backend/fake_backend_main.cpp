// fake-backend --port N --state-dir D [--token T] [--keep-alive SECONDS]
// [--keep-alive-requests N] [--threads N]: the fake backend as its own program. Prints
// "fake-backend listening on <URL>" once it serves, runs until SIGINT or SIGTERM, then writes
// D/state.json (when D is given) and exits 0.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/concurrency/context.h"
#include "base/processes/signals.h"
#include "base/sprintf.h"
#include "support/fake_backend/fake_backend_server.h"

namespace {

// Prints the reason and the usage line to stderr and returns 2, the exit status main uses for bad
// flags, a failed signal setup or a server that cannot start.
int usage(const std::string& why) {
  std::fprintf(stderr,
               "fake-backend: %s\nusage: fake-backend [--port N] [--state-dir D] [--token T] "
               "[--keep-alive SECONDS] [--keep-alive-requests N] [--threads N]\n",
               why.c_str());
  return 2;
}

// A decimal number of at most `limit`; what is refused is named by `what`.
base::Result<int> parseNumber(std::string_view what, std::string_view text, int limit) {
  // The limit is checked before each digit is added, so the number stays within int: with a limit
  // of 1000000 the largest value reached is 10000009. An empty text would parse as 0 and is
  // refused; "70000" for a port passes the loop and fails the final check.
  int number = 0;
  for (char c : text) {
    if (c < '0' || c > '9' || number > limit)
      return base::Fail(base::Errorf("invalid %s %q", what, text));
    number = number * 10 + (c - '0');
  }
  if (text.empty() || number > limit) return base::Fail(base::Errorf("invalid %s %q", what, text));
  return number;
}

base::Result<fakebackend::ServerOptions> parseFlags(int argc, char** argv) {
  fakebackend::ServerOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    // Every flag takes a value, so a flag in the last position fails instead of being read as a
    // switch.
    if (i + 1 >= argc) return base::Fail(base::Errorf("flag %s needs a value", flag));
    std::string_view value = argv[++i];
    if (flag == "--port") {
      options.Port = TRY(parseNumber("port", value, 65535));
    } else if (flag == "--state-dir") {
      options.StateDir = std::string(value);
    } else if (flag == "--token") {
      options.AccountToken = std::string(value);
    } else if (flag == "--keep-alive") {
      options.KeepAlive = std::chrono::seconds(TRY(parseNumber("keep-alive", value, 3600)));
    } else if (flag == "--keep-alive-requests") {
      options.KeepAliveRequests =
          static_cast<std::size_t>(TRY(parseNumber("keep-alive-requests", value, 1000000)));
    } else if (flag == "--threads") {
      options.Threads = static_cast<std::size_t>(TRY(parseNumber("threads", value, 1024)));
    } else {
      return base::Fail(base::Errorf("unknown flag %s", flag));
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  base::IgnoreSIGPIPE();
  base::Result<fakebackend::ServerOptions> options = parseFlags(argc, argv);
  if (!options) return usage(options.error().message());
  // Set up before the server starts and its URL is printed, so a SIGINT or SIGTERM sent after that
  // line ends the wait below.
  auto signals = base::NotifyContext::Install(base::Context::Background());
  if (!signals) return usage(signals.error().message());
  auto server = fakebackend::FakeBackendServer::Start(*options);
  if (!server) return usage(server.error().message());

  std::printf("fake-backend listening on %s\n", (*server)->URL().c_str());
  // The parent reads this line from a pipe to learn the URL; flushing sends it at once instead of
  // when a buffer fills.
  std::fflush(stdout);
  (*signals)->Ctx().Done().Wait();
  (*server)->Stop();
  // The server is stopped first, so no request changes the state while it is dumped. Without a
  // state directory nothing is written and the exit status is 0.
  if (!options->StateDir.empty()) {
    if (base::Error err = (*server)->DumpState()) {
      std::fprintf(stderr, "fake-backend: dump state: %s\n", err.message().c_str());
      return 1;
    }
  }
  return 0;
}
