/*
 * Maintains a target's active Skill root as a symbolic link into its generations folder.
 * prepareWorkspaceSkillPointer records the root's state before a sync: absent, a checked link, or
 * a real folder, which it first turns into a legacy generation. replaceWorkspaceSkillPointer makes
 * a new link under a temporary name and renames it over the root. restoreWorkspaceSkillPointer
 * puts the recorded state back from that snapshot, so the snapshot must be taken before any
 * replacement. Link texts are relative to the root's directory.
 */
#include "mcpserve/skills/workspace_skill_pointer.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>

#include "base/sprintf.h"
#include "base/system/os_error.h"
#include "base/system/path.h"
#include "mcpserve/files/fresh_name.h"
#include "mcpserve/files/safe_paths.h"
#include "mcpserve/files/safe_paths_internal.h"
#include "mcpserve/runtime/runtime_layout.h"
#include "mcpserve/runtime/runtime_plugin.h"
#include "mcpserve/skills/workspace_sync_exchange.h"

namespace mcpserve {
namespace {

// Temporary links are made under this prefix beside the root, then renamed onto it.
constexpr std::string_view kLinkPrefix = ".workspace-skills-link-";

base::Result<std::string> readLinkAt(const SafeEntry& entry) {
  // readlinkat does not end the text with a NUL and returns its length.
  std::array<char, 4096> text{};
  ssize_t length =
      ::readlinkat(entry.folder.fd.Get(), entry.name.c_str(), text.data(), text.size());
  if (length < 0) return base::Fail(base::PathError("readlink", entry.path, errno));
  // A result that fills the buffer may have been cut short, so a length of 4096 or more is
  // reported as ENAMETOOLONG.
  if (static_cast<std::size_t>(length) >= text.size())
    return base::Fail(base::PathError("readlink", entry.path, ENAMETOOLONG));
  return std::string(text.data(), static_cast<std::size_t>(length));
}

// Exchanges the real folder at the root with a new pointer to a fresh legacy generation,
// which the folder then is. Gives the pointer's text.
base::Result<std::string> convertLegacyFolder(const SafeEntry& root,
                                              const std::string& generations) {
  auto folder = TRY(openSafeFolder(generations, CreateFolders::Yes));
  std::string text;
  std::string name = TRY(createUnderFreshName(
      generations, kLegacyGenerationPrefix, "symlink", [&](const std::string& candidate) {
        // The text is computed relative to the root, not to where the link is made, because after
        // the exchange the link sits at the root path.
        text = generationLinkText(root.path, base::JoinPath({generations, candidate}));
        return ::symlinkat(text.c_str(), folder->fd.Get(), candidate.c_str()) == 0 ? 0 : errno;
      }));
  std::string legacy = base::JoinPath({generations, name});
  // After the exchange, the root path holds the link and the legacy name holds the former folder.
  if (base::Error err = exchangeWorkspaceSyncPaths(root.folder.fd.Get(), root.name, root.path,
                                                   folder->fd.Get(), name, legacy)) {
    // Nothing moved; the link made for the exchange is all there is to take back.
    ::unlinkat(folder->fd.Get(), name.c_str(), 0);
    return base::Fail(err);
  }
  return text;
}

}  // namespace

// Purely lexical, with no links resolved. For example, active "/h/skills/claude" and generation
// "/h/cache/claude/generation-3" give "../cache/claude/generation-3".
std::string generationLinkText(std::string_view active, std::string_view generation) {
  return std::filesystem::path(generation)
      .lexically_relative(base::DirPath(active))
      .generic_string();
}

base::Result<workspaceSkillPointerSnapshot> prepareWorkspaceSkillPointer(
    const RuntimeLayout& layout, std::string_view target) {
  workspaceSkillPointerSnapshot snapshot{
      .Target = std::string(target),
      .Active = layout.skillRoot(target, /*projectLocal=*/false),
      .Generations = layout.workspaceSkillGenerationsPath(target)};
  // The generations folder must exist before a legacy folder can be moved into it or a link
  // checked against it.
  TRY(ensureSafeDirectory(snapshot.Generations));
  LookedAtEntry root = TRY(lookAtPath(snapshot.Active, CreateFolders::Yes));
  switch (root.kind) {
    case EntryKind::Absent:
      // PreviousExists stays false, so restoring later removes any pointer made since, rather than
      // writing one back.
      return snapshot;
    case EntryKind::Link:
      // An existing link must already point into the generations folder, or preparation fails.
      snapshot.PreviousTarget = TRY(readLinkAt(*root.entry));
      TRY(validateWorkspaceGenerationTarget(snapshot.Active, snapshot.Generations,
                                            snapshot.PreviousTarget));
      snapshot.PreviousExists = true;
      return snapshot;
    case EntryKind::Folder:
      // PreviousTarget is the text of the link that now stands at the root in place of the folder.
      snapshot.PreviousTarget = TRY(convertLegacyFolder(*root.entry, snapshot.Generations));
      snapshot.PreviousExists = true;
      return snapshot;
    // Any other kind of entry at the root is refused.
    default:
      return base::Fail(base::Errorf("Skill cache is not a directory or generation pointer: %s",
                                     root.entry->path));
  }
}

base::Error replaceWorkspaceSkillPointer(std::string_view active, std::string_view linkText) {
  LookedAtEntry looked = TRY(lookAtPath(active, CreateFolders::Yes));
  const SafeEntry& root = *looked.entry;
  int folder = root.folder.fd.Get();
  std::string text(linkText);
  std::string name = TRY(createUnderFreshName(
      root.folder.path, kLinkPrefix, "symlink", [&](const std::string& candidate) {
        return ::symlinkat(text.c_str(), folder, candidate.c_str()) == 0 ? 0 : errno;
      }));
  // rename replaces the destination name in one step, so readers of the root see the old link or
  // the new one. Renaming a link over a real folder fails.
  if (::renameat(folder, name.c_str(), folder, root.name.c_str()) != 0) {
    base::Error err = base::PathError("rename", root.path, errno);
    ::unlinkat(folder, name.c_str(), 0);  // The rename's failure is the one to report.
    return err;
  }
  return nullptr;
}

base::Error restoreWorkspaceSkillPointer(const workspaceSkillPointerSnapshot& snapshot) {
  LookedAtEntry root = TRY(lookAtPath(snapshot.Active, CreateFolders::No));
  // Restoring never removes or replaces a real folder.
  if (root.kind != EntryKind::Absent && root.kind != EntryKind::Link)
    return base::Errorf("refusing to restore non-pointer Skill cache: %s", root.entry->path);
  // A recorded pointer is written back whatever the root holds now.
  if (snapshot.PreviousExists)
    return replaceWorkspaceSkillPointer(snapshot.Active, snapshot.PreviousTarget);
  // There was no pointer before and none now, so there is nothing to undo.
  if (root.kind == EntryKind::Absent) return nullptr;
  std::string current = TRY(readLinkAt(*root.entry));
  // A pointer created since the snapshot is removed only after its text checks out as pointing
  // into the generations folder.
  TRY(validateWorkspaceGenerationTarget(snapshot.Active, snapshot.Generations, current));
  if (::unlinkat(root.entry->folder.fd.Get(), root.entry->name.c_str(), 0) != 0)
    return base::PathError("unlink", root.entry->path, errno);
  return nullptr;
}

}  // namespace mcpserve
