/*
 * Validates a stopped worker's state directory and its state-file entries, and returns them
 * unchanged except for each entry's Missing flag. checkStateDir runs first. checkEntry then checks
 * each entry in order, stops at the first bad one, and yields the file's device and inode pair.
 * validateStoppedSourcePaths keeps two sets, one of paths and one of identities, to catch two
 * entries naming one path or one file. Each check uses lstat, so a link is never followed, and
 * then realpath, which catches a linked ancestor directory.
 */
#include "workerhttp/execution/stopped_source_paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "base/sprintf.h"
#include "base/system/path.h"
#include "base/text/strings.h"

namespace workerhttp {
namespace {

// Only the group and other permission bits are tested: mode 0600 passes, 0640 fails, and the
// owner's own bits are not checked.
bool ownerPrivate(const struct stat& info) { return (info.st_mode & 077) == 0; }

// The path with every link resolved; nullopt when it cannot be resolved.
std::optional<std::string> resolved(const std::string& path) {
  // With a null buffer, realpath allocates its result with malloc, so it is freed with std::free.
  // A null result, for example when a component does not exist, becomes nullopt.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

bool canonicalAbsolute(const std::string& path) {
  // The path must equal its base::CleanPath form, so any spelling that cleaning would rewrite is
  // rejected.
  return !path.empty() && path.front() == '/' && path == base::CleanPath(path);
}

base::Error checkStateDir(const std::string& dir) {
  if (!canonicalAbsolute(dir))
    return base::New("stopped Worker Manager state directory must be canonical and absolute");
  struct stat info {};
  // lstat reports a link at the directory itself as a link, so it fails S_ISDIR rather than being
  // followed.
  if (::lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || !ownerPrivate(info))
    return base::New("stopped Worker Manager state directory must be a real private directory");
  // lstat only sees the last component, so realpath is what catches a linked ancestor. An
  // unresolvable path gives nullopt, which also differs from dir.
  if (resolved(dir) != dir) return base::New("stopped Worker Manager state directory is aliased");
  return nullptr;
}

// Checks one entry; returns its file's identity, or nullopt when an optional file is
// missing.
base::Result<std::optional<std::pair<dev_t, ino_t>>> checkEntry(const std::string& dir,
                                                                stoppedSourcePath& entry) {
  const char* name = entry.Name.c_str();
  const std::string& path = entry.Path;
  // DirPath must equal the state directory exactly, so a file in a subdirectory is rejected. A
  // path with leading or trailing spaces fails the TrimSpace comparison.
  if (!canonicalAbsolute(path) || path != base::TrimSpace(path) || base::DirPath(path) != dir)
    return base::Fail(base::Errorf(
        "stopped Worker %s path must be a canonical file in its Manager state directory", name));
  struct stat parent {};
  if (::lstat(base::DirPath(path).c_str(), &parent) != 0 || !S_ISDIR(parent.st_mode))
    return base::Fail(
        base::Errorf("stopped Worker %s parent directory is not a real directory", name));
  const base::Error notPrivate =
      base::Errorf("stopped Worker %s must be an owner-private regular file", name);
  struct stat info {};
  // Only ENOENT on an optional entry is accepted. A missing required file, or any other lstat
  // failure, reports the not-private error.
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT && !entry.Required) {
      // Written into the caller's entry, which is why entry is a non-const reference; the
      // moved-out vector carries the flag back.
      entry.Missing = true;
      return std::nullopt;
    }
    return base::Fail(notPrivate);
  }
  const base::Error aliased = base::Errorf("stopped Worker %s path is aliased", name);
  // The link test comes before the regular-file test, so a symlink reports aliasing rather than a
  // non-private file.
  if (S_ISLNK(info.st_mode)) return base::Fail(aliased);
  if (!S_ISREG(info.st_mode) || !ownerPrivate(info)) return base::Fail(notPrivate);
  // Catches an entry reached through a linked parent. Two hard links to one file are caught
  // instead by the identity set in the caller.
  if (resolved(path) != path) return base::Fail(aliased);
  return std::make_pair(info.st_dev, info.st_ino);
}

}  // namespace

base::Result<stoppedSourcePaths> validateStoppedSourcePaths(
    std::string stateDir, std::vector<stoppedSourcePath> entries) {
  // A bad state directory fails before any entry is examined.
  TRY(checkStateDir(stateDir));
  std::set<std::string> paths;
  std::set<std::pair<dev_t, ino_t>> files;
  bool overlap = false;
  for (stoppedSourcePath& entry : entries) {
    std::optional<std::pair<dev_t, ino_t>> file = TRY(checkEntry(stateDir, entry));
    // Overlap is accumulated instead of returned at once, so every entry is still checked and any
    // entry error is reported first. For example, with two entries both "/s/j", the second insert
    // fails and sets overlap.
    overlap = !paths.insert(entry.Path).second || overlap;
    // A missing optional file adds its path but no identity.
    if (file) overlap = !files.insert(*file).second || overlap;
  }
  if (overlap) return base::Fail(base::New("stopped Worker source state paths overlap"));
  return stoppedSourcePaths{.StateDir = std::move(stateDir), .Entries = std::move(entries)};
}

}  // namespace workerhttp
