/*
 * Checks whether a login profile is signed in by running the agent's status subcommand with its
 * home variable pointed at the profile, then reading the combined output. Tool names are trimmed
 * and lowercased before matching, and unknown tools get an error result without anything being
 * run. The outcome is judged first by phrases in the output, then by the exit code, and last by
 * why the run failed.
 */
#include "nativeagent/profile_probe.h"

#include <algorithm>
#include <array>

#include "base/processes/spawn.h"
#include "base/text/strings.h"
#include "nativeagent/environment.h"
#include "nativeagent/probe_runtime.h"

namespace nativeagent {
namespace {

constexpr auto kLoginStatusDeadline = std::chrono::seconds(8);
constexpr std::size_t kLoginStatusOutputLimit = 32768;

struct loginCommand {
  std::vector<std::string> argv;
  std::string homeVariable;
};

bool containsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view needle) { return text.find(needle) != text.npos; });
}

// The worker's filtered environment with the home variable set to home alone.
std::vector<std::string> profileEnvironment(const std::string& variable, std::string_view home) {
  std::vector<std::string> env = filteredWorkerEnvironment();
  // Removes every existing entry for the variable, matching on the name before the first '=', so
  // the value pushed next is the only one.
  std::erase_if(env, [&](const std::string& entry) {
    return std::string_view(entry).substr(0, entry.find('=')) == variable;
  });
  env.push_back(variable + "=" + std::string(home));
  return env;
}

workercore::ProfileProbeResult failed(std::string reason) {
  return {"error", "error", std::move(reason)};
}

}  // namespace

workercore::ProfileProbeResult ProbeProfileAuth(const base::Context& ctx, std::string_view tool,
                                                std::string_view home) {
  std::string name = base::LowerASCII(base::TrimSpace(tool));
  loginCommand login;
  if (name == "codex") {
    login = {{"codex", "login", "status"}, "CODEX_HOME"};
  } else if (name == "claude") {
    login = {{"claude", "auth", "status"}, "CLAUDE_CONFIG_DIR"};
  } else {
    return failed("the agent does not expose a profile authentication probe");
  }
  base::exec::Command command;
  command.Argv = login.argv;
  command.Env = profileEnvironment(login.homeVariable, home);
  // Stderr is merged in so that sign-out phrases printed there are still seen.
  command.CombineOutput = true;
  command.OutputLimit = kLoginStatusOutputLimit;
  base::Result<base::exec::Output> out = runProbe(ctx, command, kLoginStatusDeadline);
  if (!out && (base::Is(out.error(), base::ErrDeadlineExceeded) ||
               base::Is(out.error(), base::ErrCanceled))) {
    return failed("authentication status probe timed out");
  }
  // Lowercased so phrase matching ignores case; a failed run gives no text to match.
  std::string text = out ? base::LowerASCII(out->Stdout) : "";
  // Checked before the exit code, so a zero exit that prints 'not logged in' still counts as
  // unauthenticated.
  if (containsAny(text, {"not logged", "not signed", "login required", "unauthenticated"})) {
    return {"verified", "unauthenticated",
            "official CLI reports that this profile is not signed in"};
  }
  if (out && out->ExitCode == 0) {
    return {"verified", "authenticated", "verified by official CLI login status"};
  }
  // Reached only when no phrase matched and the run either failed or exited nonzero.
  if (!out && base::Is(out.error(), base::ErrProgramNotFound)) {
    return failed("agent CLI is not installed");
  }
  return failed("official CLI login status could not verify authentication");
}

}  // namespace nativeagent
