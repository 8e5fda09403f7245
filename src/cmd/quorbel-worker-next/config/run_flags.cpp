#include "cmd/quorbel-worker-next/config/run_flags.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "base/system/fd.h"
#include "cmd/quorbel-worker-next/config/environment.h"
#include "cmd/quorbel-worker-next/config/flag_set.h"

namespace cmd {
namespace {

constexpr const char* kDefaultBackendURL = "http://127.0.0.1:8080";

// The working folder, or empty when it cannot be read.
std::string workingFolder() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::current_path(ec);
  return ec ? std::string() : dir.string();
}

}  // namespace

base::Result<runFlags> parseRunFlags(const std::vector<std::string>& arguments) {
  runFlags flags;
  flagSet set("run");
  set.String(&flags.Name, "name", env("QUORBEL_WORKER_NAME", "worker"), "Worker display name");
  set.String(&flags.BackendURL, "backend-url", env("QUORBEL_API_URL", kDefaultBackendURL),
             "Quorbel Backend URL");
  // The token's default is an account secret: the usage listing never shows it.
  set.String(&flags.Token, "token", exactEnv("QUORBEL_TOKEN"), "Quorbel account token",
             /*secret=*/true);
  set.String(&flags.Root, "root", env("QUORBEL_WORKER_ROOT", workingFolder()),
             "Worker root directory");
  set.Duration(&flags.PollInterval, "poll-interval", std::chrono::seconds(5),
               "Worker poll interval (default 5s; bounds command detection delay)");
  std::string diagnostics;
  base::Error err = set.Parse(arguments, &diagnostics);
  // Standard error that cannot be written changes nothing: the failure is returned.
  if (!diagnostics.empty()) (void)base::WriteAll(STDERR_FILENO, diagnostics);
  if (err) return base::Fail(err);
  return flags;
}

}  // namespace cmd
