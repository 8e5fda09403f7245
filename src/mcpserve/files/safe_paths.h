// Reaching files without following a symbolic link anywhere on their path, so that a link
// planted in a folder cannot redirect a write, a read or a removal of `mcp-serve`
// elsewhere. Paths are made absolute (cleaned, joined to the current directory) and never
// resolved: a path through a link, even one of the system's own, is refused, and so is a
// path holding a NUL byte, whatever the walk is for.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/result.h"
#include "base/system/fd.h"

namespace mcpserve {

enum class CreateFolders { No, Yes };

// What a walk, a read or a write fails with when `Path` holds an entry of another kind than
// it needs there: a file (or a pipe, socket or device) where it is to walk through or make a
// folder (`WantsFolder`), or a folder (or a pipe, socket or device) where it is to read or
// write a file. A link is refused on its own terms, never so. Found with base::As; its text
// is the refusal's.
struct EntryOfAnotherKind final : base::ErrorDetail {
  EntryOfAnotherKind(std::string path, bool wantsFolder, std::string text)
      : Path(std::move(path)), WantsFolder(wantsFolder), Text(std::move(text)) {}
  std::string message() const override { return Text; }

  std::string Path;  // Absolute and cleaned.
  bool WantsFolder = false;
  std::string Text;
};

// Whether `name` is that of the temporary folder a walk makes a folder under before it moves
// it into place while a change witness listens (change_witness.h), which a process killed
// meanwhile leaves behind.
bool isFolderTemporaryName(std::string_view name);

// A folder reached by a link-free walk and held open: what is done relative to `fd`
// (openat, renameat, unlinkat) acts on this very folder even when its path is swapped
// for a link afterwards.
struct SafeFolder {
  base::UniqueFd fd;
  std::string path;  // Absolute and cleaned.
};

// Walks `path` from "/" one component at a time without following links. A missing
// folder is made with mode 0700 (as the creation mask allows; a concurrent creation is
// accepted) when `create` says so, as change_witness.h says while a witness listens;
// otherwise it ends the walk with nullopt, the rest of the path being missing too. Fails
// with "path contains a NUL byte: <quoted path>" before looking at anything, "refusing to
// traverse symlink in path: <prefix>", "path component is not a directory: <prefix>"
// (EntryOfAnotherKind), a witness's failure, or the failure to make or open a folder as the
// system gave it. Folders made before a failure stay. Blocks on the file system only.
base::Result<std::optional<SafeFolder>> openSafeFolder(std::string_view path, CreateFolders create);

// openSafeFolder, keeping only its failure: a missing folder without create is success.
base::Error walkSafeDirectories(std::string_view path, CreateFolders create);
// walkSafeDirectories with create on.
base::Error ensureSafeDirectory(std::string_view path);

// Checks a file that is about to be written and gives its absolute path. Makes the
// missing parent folders (0700). Fails with "write path is empty", a walk failure, "refusing
// to write through symlink: <path>" or "write destination is not a regular file: <path>"
// (a folder, pipe, socket or device: EntryOfAnotherKind); a missing file passes.
base::Result<std::string> validateSafeWriteTarget(std::string_view path);

// Checks a path that is about to be removed, renamed or replaced, folders included. Makes
// the missing parent folders (0700). Fails with "mutation path is empty", a walk failure or
// "refusing to mutate symlink: <path>"; anything else, or nothing, passes.
base::Error validateSafeMutationTarget(std::string_view path);

// Checks a file that is about to be read and gives its absolute path; makes nothing. A
// missing file, or a missing folder on the way, passes (the read then finds it absent).
// Fails with "read path is empty", a walk failure, "refusing to read through symlink:
// <path>" or "read source is not a regular file: <path>" (EntryOfAnotherKind).
base::Result<std::string> validateSafeReadTarget(std::string_view path);

}  // namespace mcpserve
