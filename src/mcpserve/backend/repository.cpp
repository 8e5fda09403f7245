/*
 * Reduces repository names to lower-case owner/repo form and finds a checkout's origin remote
 * through git. It tells a missing repository apart from a lookup that was cut short.
 */
#include "mcpserve/backend/repository.h"

#include <cctype>

#include "base/text/strings.h"
#include "mcpserve/backend/git.h"

namespace mcpserve {

std::string normalizeRepository(std::string_view repository) {
  // The suffix is checked before trimming, so "x.git " keeps it and is trimmed to "x.git".
  if (repository.ends_with(".git")) repository.remove_suffix(4);
  std::string name(base::TrimSpace(repository));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string host(kCodeHost);
  for (const std::string& prefix :
       {"https://" + host + "/", "http://" + host + "/", "git@" + host + ":"}) {
    if (name.starts_with(prefix)) name.erase(0, prefix.size());
  }
  std::size_t first = name.find_first_not_of('/');
  if (first == std::string::npos) return "";
  std::size_t last = name.find_last_not_of('/');
  // For example, "//owner/repo/" gives first 2 and last 11, so the substring is "owner/repo".
  return name.substr(first, last - first + 1);
}

base::Result<std::string> detectRepository(const base::Context& ctx, std::string_view folder) {
  auto [lookup, cancel] = base::Scoped(base::WithTimeout(ctx, kGitDeadline));
  auto output = runGit(lookup, folder, {"remote", "get-url", "origin"});
  // A run that failed after the lookup context ended is a timeout or a cancellation. The
  // repository is then unknown, so this is an error and not "".
  if (!output && lookup.Err()) return base::Fail(base::Wrap(output.error(), "detect repository"));
  if (!output) return std::string();  // No git to ask.
  if (output->ExitCode != 0) return std::string();
  return normalizeRepository(base::TrimSpace(output->Stdout));
}

}  // namespace mcpserve
