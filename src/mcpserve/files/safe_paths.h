// Reaching files without following a symbolic link anywhere on their path, so that a link
// planted in a folder cannot redirect a write, a read or a removal of `mcp-serve`
// elsewhere. Paths are made absolute (cleaned, joined to the current directory) and never
// resolved: a path through a link, even one of the system's own, is refused, and so is a
// path holding a NUL byte, whatever the walk is for.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/system/fd.h"

namespace mcpserve {

enum class CreateFolders { No, Yes };

// A folder reached by a link-free walk and held open: what is done relative to `fd`
// (openat, renameat, unlinkat) acts on this very folder even when its path is swapped
// for a link afterwards.
struct SafeFolder {
  base::UniqueFd fd;
  std::string path;  // Absolute and cleaned.
};

// Walks `path` from "/" one component at a time without following links. A missing
// folder is made with mode 0700 (as the creation mask allows; a concurrent creation is
// accepted) when `create` says so; otherwise it ends the walk with nullopt, the rest of
// the path being missing too. Fails with "path contains a NUL byte: <quoted path>" before
// looking at anything, "refusing to traverse symlink in path: <prefix>",
// "path component is not a directory: <prefix>", or the failure to make or open a folder
// as the system gave it. Folders made before a failure stay. Blocks on the file system only.
base::Result<std::optional<SafeFolder>> openSafeFolder(std::string_view path, CreateFolders create);

// openSafeFolder, keeping only its failure: a missing folder without create is success.
base::Error walkSafeDirectories(std::string_view path, CreateFolders create);
// walkSafeDirectories with create on.
base::Error ensureSafeDirectory(std::string_view path);

// Checks a file that is about to be written and gives its absolute path. Makes the
// missing parent folders (0700). Fails with "write path is empty", a walk failure, "refusing
// to write through symlink: <path>" or "write destination is not a regular file: <path>"
// (a folder, pipe, socket or device); a missing file passes.
base::Result<std::string> validateSafeWriteTarget(std::string_view path);

// Checks a path that is about to be removed, renamed or replaced, folders included. Makes
// the missing parent folders (0700). Fails with "mutation path is empty", a walk failure or
// "refusing to mutate symlink: <path>"; anything else, or nothing, passes.
base::Error validateSafeMutationTarget(std::string_view path);

// Checks a file that is about to be read and gives its absolute path; makes nothing. A
// missing file, or a missing folder on the way, passes (the read then finds it absent).
// Fails with "read path is empty", a walk failure, "refusing to read through symlink:
// <path>" or "read source is not a regular file: <path>".
base::Result<std::string> validateSafeReadTarget(std::string_view path);

}  // namespace mcpserve
