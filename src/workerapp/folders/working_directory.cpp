/*
 * Resolves a command's working folder to an absolute path, checks it lexically against the allowed
 * roots, and creates it when missing. A temporary folder may lie only under the worker's sessions
 * folder, and the quorbel and sessions folders are secured through ensurePrivateFolders before the
 * working folder itself is looked at.
 */
#include "workerapp/folders/working_directory.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "base/sprintf.h"
#include "base/system/folders.h"
#include "base/system/os_error.h"
#include "base/system/path.h"
#include "base/text/strings.h"
#include "workerapp/folders/private_folders.h"

namespace workerapp {
namespace {

constexpr unsigned kTemporaryMode = 0700;
constexpr unsigned kWorkingMode = 0755;

// The first allowed root that holds the folder, or a failure.
base::Error checkWithinRoots(const std::vector<std::string>& roots, const std::string& folder) {
  // Blank entries and roots that cannot be made absolute are skipped; the null error means some
  // root holds the folder.
  for (const std::string& root : roots) {
    std::string_view trimmed = base::TrimSpace(root);
    if (trimmed.empty()) continue;
    auto absolute = base::AbsolutePath(std::string(trimmed));
    if (absolute && pathWithin(*absolute, folder)) return nullptr;
  }
  return base::Errorf("working directory %s is outside the worker's allowed roots", folder);
}

}  // namespace

bool pathWithin(const std::string& root, const std::string& path) {
  std::string cleanRoot = base::CleanPath(root);
  std::string cleanPath = base::CleanPath(path);
  // filepath.Rel cannot relate an absolute path to a relative one.
  if ((cleanRoot.front() == '/') != (cleanPath.front() == '/')) return false;
  // For root "/a": "/a/b" gives "b" (inside), "/a" gives "." (inside), "/ab" gives "../ab"
  // (outside); paths that cannot be related give an empty result.
  std::string relative = std::filesystem::path(cleanPath).lexically_relative(cleanRoot).string();
  if (relative.empty()) return false;
  return relative != ".." && relative.rfind("../", 0) != 0;
}

std::string temporarySessionsFolder(const std::string& temporaryDirectory) {
  return base::JoinPath({temporaryDirectory, "quorbel", "sessions"});
}

base::Result<std::string> prepareWorkingDirectory(const workercore::Command& command,
                                                  const workingDirectoryRoots& roots) {
  // A blank or whitespace-only Directory falls back to the worker's root.
  std::string requested(base::TrimSpace(command.Directory));
  if (requested.empty()) requested = roots.Root;
  auto folder = base::AbsolutePath(requested);
  if (!folder) return base::Fail(base::Errorf("resolve working directory: %w", folder.error()));

  std::vector<std::string> allowed = roots.Directories;
  if (allowed.empty()) allowed = {roots.Root};
  // A temporary command may name only a folder under the sessions folder, whatever roots are
  // configured; the check runs before anything is created.
  if (command.TemporaryDir) allowed = {temporarySessionsFolder(roots.TemporaryDirectory)};
  TRY(checkWithinRoots(allowed, *folder));

  if (command.TemporaryDir) {
    auto secured = ensurePrivateFolders(roots.TemporaryDirectory, {"quorbel", "sessions"});
    if (!secured)
      return base::Fail(base::Errorf("secure temporary working directory: %w", secured.error()));
  }

  struct stat info {};
  // stat follows links, so an existing link to a folder is accepted as that folder, and its mode
  // is left unchanged.
  if (::stat(folder->c_str(), &info) == 0) {
    if (!S_ISDIR(info.st_mode))
      return base::Fail(
          base::Errorf("working directory path exists but is not a directory: %s", *folder));
    return *folder;
  }
  if (errno != ENOENT)
    return base::Fail(
        base::Errorf("inspect working directory: %w", base::PathError("stat", *folder, errno)));
  unsigned mode = command.TemporaryDir ? kTemporaryMode : kWorkingMode;
  if (base::Error err = base::MakeFolders(*folder, mode))
    return base::Fail(base::Errorf("create working directory: %w", err));
  // The final folder gets exactly 0700, whatever mode MakeFolders left it with.
  if (command.TemporaryDir && ::chmod(folder->c_str(), kTemporaryMode) != 0)
    return base::Fail(base::Errorf("secure temporary working directory: %w",
                                   base::PathError("chmod", *folder, errno)));
  return *folder;
}

}  // namespace workerapp
