/*
 * Runs `codex login status` for one login folder and classifies its combined output.
 * profileScopedEnvironment builds the child's environment without the withheld variables and with
 * CODEX_HOME set to the folder. probeCodexProfile runs the child under a deadline derived from the
 * caller's context. It turns the exit code and the phrases found into one of three statuses.
 */
#include "mcpserve/codex/codex_profile_probe.h"

#include <chrono>
#include <initializer_list>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/processes/exec.h"
#include "base/system/environment.h"
#include "base/text/strings.h"

namespace mcpserve {
namespace {

constexpr auto kProbeTimeout = std::chrono::seconds(8);
constexpr std::string_view kWithheld[] = {"ANTHROPIC_API_KEY", "CLAUDE_CODE_OAUTH_TOKEN",
                                          "OPENAI_API_KEY", "CODEX_HOME"};

// Compares only the text before the first "=": "OPENAI_API_KEY=x" is withheld, while
// "OPENAI_API_KEY_2=x" and an entry with no "=" are kept.
bool withheld(std::string_view entry) {
  std::size_t equals = entry.find('=');
  if (equals == std::string_view::npos) return false;
  std::string_view name = entry.substr(0, equals);
  for (std::string_view key : kWithheld)
    if (name == key) return true;
  return false;
}

bool containsAny(std::string_view text, std::initializer_list<std::string_view> phrases) {
  for (std::string_view phrase : phrases)
    if (text.find(phrase) != std::string_view::npos) return true;
  return false;
}

}  // namespace

std::vector<std::string> profileScopedEnvironment(std::string_view folder) {
  std::vector<std::string> environment;
  for (std::string& entry : base::ProcessEnvironment())
    if (!withheld(entry)) environment.push_back(std::move(entry));
  // Appended after any inherited CODEX_HOME was dropped, so the folder is the only CODEX_HOME the
  // child sees.
  environment.push_back("CODEX_HOME=" + std::string(folder));
  return environment;
}

codexProfileProbe probeCodexProfile(const base::Context& ctx, std::string_view folder) {
  base::exec::Command command;
  command.Argv = {"codex", "login", "status"};
  command.Env = profileScopedEnvironment(folder);
  command.CombineOutput = true;
  // The deadline is derived from ctx, so cancelling ctx earlier also ends the probe.
  auto [probeCtx, cancel] = base::Scoped(base::WithTimeout(ctx, kProbeTimeout));
  auto output = base::exec::Run(probeCtx, command);
  // Only a missing executable gets its own reason; any other run failure falls through with empty
  // text.
  if (!output && base::Is(output.error(), base::exec::ErrNotFound))
    return {"error", "Codex CLI is not installed"};
  // Stdout holds standard error too (CombineOutput); lower case lets the phrase tests ignore case.
  std::string text = output ? base::LowerASCII(output->Stdout) : "";
  bool succeeded = output && output->ExitCode == 0;
  // Exit code 0 alone is not enough, because a negative phrase overrides it. "login required" is
  // tested only in the next check, so a successful run that prints it still counts as
  // authenticated.
  if (succeeded && !containsAny(text, {"not logged", "not signed", "unauthenticated"}))
    return {"authenticated", "verified by official CLI login status"};
  if (containsAny(text, {"not logged", "not signed", "login required", "unauthenticated"}))
    return {"unauthenticated", "official CLI reports that this profile is not signed in"};
  // Tested after the phrases, so output read before the deadline that names a negative phrase
  // still gives unauthenticated.
  if (base::Is(probeCtx.Err(), base::ErrDeadlineExceeded))
    return {"error", "authentication status probe timed out"};
  return {"error", "official CLI login status could not verify authentication"};
}

}  // namespace mcpserve
