/*
 * Finds each tool's default configuration folder, either from its environment variable or as a
 * dot-folder under the user's home. The folder is made absolute and cleaned, and the result
 * records whether it is a directory and its modification time. A folder whose stat fails or is not
 * a directory is still listed, with Exists left false.
 */
#include "cmd/quorbel-worker-next/registration/agent_homes.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "base/system/path.h"
#include "base/text/strings.h"
#include "cmd/quorbel-worker-next/config/environment.h"

namespace cmd {
namespace {

std::optional<workercore::AgentHome> defaultHome(const std::string& tool, const std::string& dir) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(dir, ec);
  if (ec) return std::nullopt;
  workercore::AgentHome home{
      .Tool = tool, .Name = "default", .Path = base::CleanPath(absolute.string()), .Default = true};
  struct stat info {};
  // stat follows symbolic links, so a link to a directory counts as existing.
  if (::stat(home.Path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    home.Exists = true;
    home.Mtime = info.st_mtim.tv_sec;
  }
  return home;
}

}  // namespace

std::optional<AgentHomes> activeAgentHomes() {
  auto userHome = userHomeDir();
  // No home folder means no map at all, rather than an empty one.
  if (!userHome || base::TrimSpace(*userHome).empty()) return std::nullopt;
  AgentHomes homes;
  const std::pair<const char*, std::string> folders[] = {
      {"codex", env("CODEX_HOME", base::JoinPath({*userHome, ".codex"}))},
      {"claude", env("CLAUDE_CONFIG_DIR", base::JoinPath({*userHome, ".claude"}))},
  };
  for (const auto& [tool, dir] : folders)
    if (auto home = defaultHome(tool, dir)) homes[tool] = {*home};
  return homes;
}

}  // namespace cmd
