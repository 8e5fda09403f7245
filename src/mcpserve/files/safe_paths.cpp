#include "mcpserve/files/safe_paths.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>

#include "base/sprintf.h"
#include "base/system/os_error.h"
#include "base/system/path.h"
#include "mcpserve/files/change_witness.h"
#include "mcpserve/files/folder_walk.h"
#include "mcpserve/files/fresh_name.h"
#include "mcpserve/files/safe_paths_internal.h"

namespace mcpserve {
namespace {

// O_PATH needs only search permission on the folder, as looking at it does; where it is
// missing a folder must also be readable to be walked.
#ifdef O_PATH
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif
constexpr mode_t kFolderMode = 0700;
constexpr std::string_view kFolderTemporaryPrefix = ".quorbel-new-folder-";

base::Error anotherKind(const std::string& path, bool wantsFolder, std::string text) {
  return base::Error(std::make_shared<EntryOfAnotherKind>(path, wantsFolder, std::move(text)));
}

base::Error refusedComponent(int folder, const std::string& name, const std::string& path) {
  EntryKind kind = TRY(lookAtEntry(folder, name, path));
  if (kind == EntryKind::Link)
    return base::Errorf("refusing to traverse symlink in path: %s", path);
  return anotherKind(path, /*wantsFolder=*/true, "path component is not a directory: " + path);
}

// Moves the folder `from` onto the missing `to` in the same held folder; EEXIST when `to`
// was made meanwhile, which is never replaced.
int renameOntoMissing(int folder, const std::string& from, const std::string& to) {
#if defined(__linux__)
  return ::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE);
#elif defined(__APPLE__)
  return ::renameatx_np(folder, from.c_str(), folder, to.c_str(), RENAME_EXCL);
#else
  errno = ENOSYS;
  return -1;
#endif
}

// The folder `name` below the held `folder` made in place, and then `beforePlacing` told
// which it is: where a folder cannot be moved into place. A kill between the two leaves a
// folder nobody was told of, which a restore keeps as it would keep the user's. False when
// something stands there already.
base::Result<bool> makeFolderInPlace(
    int folder, const std::string& name, const std::string& path,
    const std::function<base::Error(const MadeFolder&)>& beforePlacing) {
  if (::mkdirat(folder, name.c_str(), kFolderMode) != 0) {
    if (errno == EEXIST) return false;
    return base::Fail(base::PathError("mkdir", path, errno));
  }
  auto made = TRY(lookAtFolder(folder, name, path));
  if (!made) return base::Fail(base::PathError("mkdir", path, ENOENT));
  TRY(beforePlacing(*made));
  return true;
}

// Makes the folder `name` below the held `folder` as a witness must be told of it: said
// first, then placed by placeNewFolder. A folder someone else made at `path` meanwhile is
// taken.
base::Error makeWitnessedFolder(ChangeWitness& witness, int folder, const std::string& name,
                                const std::string& path) {
  TRY(witness.WillMakeFolder(path));
  TRY(placeNewFolder(folder, name, path,
                     [&](const MadeFolder& made) { return witness.WillPlaceFolder(path, made); }));
  return nullptr;
}

// The folder `name` below `folder`, opened without following a link; nullopt when it is
// missing and not to be made.
base::Result<std::optional<base::UniqueFd>> openChildFolder(int folder, const std::string& name,
                                                            const std::string& path,
                                                            CreateFolders create) {
  bool made = false;
  while (true) {
    base::UniqueFd child(::openat(folder, name.c_str(), kFolderFlags));
    if (child) return std::optional<base::UniqueFd>(std::move(child));
    int err = errno;
    // O_NOFOLLOW gives ELOOP for a link, and ENOTDIR with O_PATH; both mean "not a folder".
    if (err == ELOOP || err == ENOTDIR) return base::Fail(refusedComponent(folder, name, path));
    if (err != ENOENT || made) return base::Fail(base::PathError("open", path, err));
    if (create == CreateFolders::No) return std::optional<base::UniqueFd>();
    if (ChangeWitness* witness = currentChangeWitness())
      TRY(makeWitnessedFolder(*witness, folder, name, path));
    else if (::mkdirat(folder, name.c_str(), kFolderMode) != 0 && errno != EEXIST)
      return base::Fail(base::PathError("mkdir", path, errno));
    made = true;
  }
}

// The path made absolute for a walk. A NUL byte is refused here, for every walk: the
// system calls take each element as a C string and would stop at it, so "..\0" would act
// as ".." after passing every check made on the text.
base::Result<std::string> walkablePath(std::string_view path) {
  if (path.find('\0') != std::string_view::npos)
    return base::Fail(base::Errorf("path contains a NUL byte: %q", path));
  return base::AbsolutePath(path);
}

base::Result<std::optional<SafeFolder>> walkFrom(std::string absolute, CreateFolders create) {
  base::UniqueFd current(::open("/", kFolderFlags));
  if (!current) return base::Fail(base::PathError("open", "/", errno));
  std::string reached;
  std::size_t start = 1;
  while (start < absolute.size()) {
    std::size_t end = absolute.find('/', start);
    if (end == std::string::npos) end = absolute.size();
    std::string name = absolute.substr(start, end - start);
    reached = absolute.substr(0, end);
    start = end + 1;
    auto child = TRY(openChildFolder(current.Get(), name, reached, create));
    if (!child) return std::optional<SafeFolder>();
    current = std::move(*child);
  }
  return std::optional<SafeFolder>(SafeFolder{std::move(current), std::move(absolute)});
}

struct EntryStatus {
  EntryKind kind = EntryKind::Absent;
  mode_t mode = 0;  // The permission bits; 0 when absent.
};

base::Result<EntryStatus> statEntry(int folder, const std::string& name, const std::string& path) {
  struct stat info {};
  if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return EntryStatus{};
    return base::Fail(base::PathError("lstat", path, errno));
  }
  auto mode = static_cast<mode_t>(info.st_mode & 0777);
  if (S_ISLNK(info.st_mode)) return EntryStatus{EntryKind::Link, mode};
  if (S_ISDIR(info.st_mode)) return EntryStatus{EntryKind::Folder, mode};
  if (S_ISREG(info.st_mode)) return EntryStatus{EntryKind::Regular, mode};
  return EntryStatus{EntryKind::Special, mode};
}

}  // namespace

bool isFolderTemporaryName(std::string_view name) {
  return name.starts_with(kFolderTemporaryPrefix);
}

base::Result<bool> placeNewFolder(
    int folder, const std::string& name, const std::string& path,
    const std::function<base::Error(const MadeFolder&)>& beforePlacing) {
  std::string temporary = TRY(createUnderFreshName(
      parentPath(path), kFolderTemporaryPrefix, "mkdir", [folder](const std::string& candidate) {
        return ::mkdirat(folder, candidate.c_str(), kFolderMode) == 0 ? 0 : errno;
      }));
  std::string temporaryPath = childPath(parentPath(path), temporary);
  auto made = lookAtFolder(folder, temporary, temporaryPath);
  base::Error err = !made ? made.error() : nullptr;
  if (!err && !*made) err = base::PathError("mkdir", temporaryPath, ENOENT);
  if (!err) err = beforePlacing(**made);
  if (!err && renameOntoMissing(folder, temporary, name) == 0) return true;
  int refused = err ? 0 : errno;
  // Empty, and named nowhere but here: a cleanup whose own failure has nowhere to go.
  ::unlinkat(folder, temporary.c_str(), AT_REMOVEDIR);
  if (err) return base::Fail(err);
  if (refused == EEXIST) return false;
  if (refused == EPERM || refused == EINVAL || refused == ENOSYS)
    return makeFolderInPlace(folder, name, path, beforePlacing);
  return base::Fail(base::PathError("rename", temporaryPath + " " + path, refused));
}

base::Result<EntryKind> lookAtEntry(int folder, const std::string& name, const std::string& path) {
  return TRY(statEntry(folder, name, path)).kind;
}

base::Result<LookedAtEntry> lookAtPath(std::string_view path, CreateFolders create) {
  std::string absolute = TRY(walkablePath(path));
  auto folder = TRY(walkFrom(base::DirPath(absolute), create));
  if (!folder) return LookedAtEntry{};
  std::string name = base::BasePath(absolute);
  EntryStatus status = TRY(statEntry(folder->fd.Get(), name, absolute));
  return LookedAtEntry{SafeEntry{std::move(*folder), std::move(name), std::move(absolute)},
                       status.kind, status.mode};
}

base::Result<std::optional<SafeFolder>> openSafeFolder(std::string_view path,
                                                       CreateFolders create) {
  return walkFrom(TRY(walkablePath(path)), create);
}

base::Error walkSafeDirectories(std::string_view path, CreateFolders create) {
  TRY(openSafeFolder(path, create));
  return nullptr;
}

base::Error ensureSafeDirectory(std::string_view path) {
  return walkSafeDirectories(path, CreateFolders::Yes);
}

base::Error refuseWriteTarget(EntryKind kind, const std::string& path) {
  if (kind == EntryKind::Link) return base::Errorf("refusing to write through symlink: %s", path);
  if (kind != EntryKind::Absent && kind != EntryKind::Regular)
    return anotherKind(path, /*wantsFolder=*/false,
                       "write destination is not a regular file: " + path);
  return nullptr;
}

base::Result<SafeEntry> openWriteTarget(std::string_view path) {
  if (path.empty()) return base::Fail(base::New("write path is empty"));
  LookedAtEntry looked = TRY(lookAtPath(path, CreateFolders::Yes));
  TRY(refuseWriteTarget(looked.kind, looked.entry->path));
  return std::move(*looked.entry);
}

base::Result<std::string> validateSafeWriteTarget(std::string_view path) {
  return TRY(openWriteTarget(path)).path;
}

base::Error validateSafeMutationTarget(std::string_view path) {
  if (path.empty()) return base::New("mutation path is empty");
  LookedAtEntry looked = TRY(lookAtPath(path, CreateFolders::Yes));
  if (looked.kind == EntryKind::Link)
    return base::Errorf("refusing to mutate symlink: %s", looked.entry->path);
  return nullptr;
}

base::Result<std::optional<SafeEntry>> openReadSource(std::string_view path) {
  if (path.empty()) return base::Fail(base::New("read path is empty"));
  LookedAtEntry looked = TRY(lookAtPath(path, CreateFolders::No));
  if (!looked.entry || looked.kind == EntryKind::Absent) return std::optional<SafeEntry>();
  const std::string& absolute = looked.entry->path;
  if (looked.kind == EntryKind::Link)
    return base::Fail(base::Errorf("refusing to read through symlink: %s", absolute));
  if (looked.kind != EntryKind::Regular)
    return base::Fail(anotherKind(absolute, /*wantsFolder=*/false,
                                  "read source is not a regular file: " + absolute));
  return std::move(looked.entry);
}

base::Result<std::string> validateSafeReadTarget(std::string_view path) {
  if (auto source = TRY(openReadSource(path))) return source->path;
  return base::AbsolutePath(path);
}

}  // namespace mcpserve
