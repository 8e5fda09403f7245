/*
 * Manages the generation folders behind a target's Skill cache pointer.
 * stageWorkspaceSkillGeneration creates a fresh folder, materializes every source into it and
 * removes it again on the first failure. publishWorkspaceSkillGeneration then points the active
 * path at it with a relative link and sets Published. gcWorkspaceSkillGenerations later deletes
 * old generations, reading the pointer first to spare the generation it names. Staging must come
 * before publishing. Folders with the legacy prefix sit in the same folder but are never
 * collected.
 */
#include "mcpserve/skills/workspace_skill_generations.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/sprintf.h"
#include "base/system/path.h"
#include "mcpserve/files/fresh_name.h"
#include "mcpserve/files/remove_tree.h"
#include "mcpserve/files/safe_paths.h"
#include "mcpserve/runtime/runtime_plugin.h"
#include "mcpserve/skills/skill_materialize.h"
#include "mcpserve/skills/workspace_skill_pointer.h"

namespace mcpserve {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kGenerationPrefix = "generation-";
// The three newest generations by modification time are kept whatever their age.
constexpr std::size_t kKeptNewest = 3;
// A generation staged within the last five minutes, even one no pointer names yet, survives
// collection.
constexpr auto kYoungGeneration = std::chrono::minutes(5);

struct candidate {
  std::string path;
  std::chrono::system_clock::time_point mtime;
};

// canonical resolves every link and needs the path to exist. Any error, including a missing
// target, gives nullopt.
std::optional<std::string> resolvedPath(const std::string& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return resolved.string();
}

// The collectable generation folders, newest first, ties in name order.
base::Result<std::vector<candidate>> generationCandidates(const std::string& generations) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator listing(generations, ec); !ec && listing != fs::directory_iterator();
       listing.increment(ec))
    names.push_back(listing->path().filename().string());
  if (ec) return base::Fail(base::New(ec.message()));
  // Names are sorted first so that the stable sort by time below leaves ties in name order.
  std::sort(names.begin(), names.end());
  std::vector<candidate> candidates;
  for (const std::string& name : names) {
    if (!name.starts_with(kGenerationPrefix) || name.starts_with(kLegacyGenerationPrefix)) continue;
    std::string path = base::JoinPath({generations, name});
    struct stat info {};
    // lstat does not follow links, so a link named like a generation is skipped, as is anything
    // that is not a directory.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
    auto mtime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(info.st_mtim.tv_sec) +
            std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
    candidates.push_back({std::move(path), mtime});
  }
  // The newest come first. For example, with mtimes 10, 30, 30, 20, the order is the two 30s in
  // name order, then 20, then 10.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const candidate& a, const candidate& b) { return a.mtime > b.mtime; });
  return candidates;
}

}  // namespace

base::Result<atomicWorkspaceSyncGeneration> stageWorkspaceSkillGeneration(
    const base::Context& ctx, const RuntimeLayout& layout, std::string_view target,
    const workspaceSkillPointerSnapshot& pointer,
    const std::vector<workspaceSkillSource>& sources) {
  // The folder is opened so that mkdirat creates the new name relative to this descriptor rather
  // than by re-walking the path.
  auto folder = TRY(openSafeFolder(pointer.Generations, CreateFolders::Yes));
  std::string name = TRY(createUnderFreshName(
      pointer.Generations, kGenerationPrefix, "mkdir", [&](const std::string& candidate) {
        // The callback reports 0 on success or the errno, for createUnderFreshName to act on.
        return ::mkdirat(folder->fd.Get(), candidate.c_str(), 0700) == 0 ? 0 : errno;
      }));
  atomicWorkspaceSyncGeneration generation{.Pointer = pointer,
                                           .Staging = base::JoinPath({pointer.Generations, name})};
  for (const workspaceSkillSource& source : sources) {
    // Each source goes into its own slug folder under the staging folder, without project-local
    // extras.
    auto materialized = materializeSkillAtRoot(ctx, layout, target, generation.Staging, source.Slug,
                                               source.Files, source.Description,
                                               /*projectLocal=*/false);
    if (materialized) continue;
    // The half-filled generation was never named by the pointer; the source's failure is
    // the one to report.
    (void)removeTree(generation.Staging);
    return base::Fail(materialized.error());
  }
  // Published stays false until publishWorkspaceSkillGeneration succeeds.
  return generation;
}

base::Error publishWorkspaceSkillGeneration(atomicWorkspaceSyncGeneration& generation) {
  // The link text is relative to the active path's directory, the same form
  // currentWorkspaceGeneration resolves.
  TRY(replaceWorkspaceSkillPointer(
      generation.Pointer.Active,
      generationLinkText(generation.Pointer.Active, generation.Staging)));
  // Set only after the pointer has been replaced; a failed replacement leaves it false.
  generation.Published = true;
  return nullptr;
}

base::Result<std::string> currentWorkspaceGeneration(std::string_view active,
                                                     std::string_view generations) {
  std::string text = mustReadlink(active);
  // The raw link text is checked before it is resolved.
  TRY(validateWorkspaceGenerationTarget(active, generations, text));
  // A relative text is joined to the active path's directory, the same base generationLinkText
  // uses.
  if (!text.starts_with('/')) text = base::JoinPath({base::DirPath(active), text});
  std::optional<std::string> resolved = resolvedPath(text);
  if (!resolved) return base::Fail(base::Errorf("resolve %s", text));
  return *resolved;
}

void gcWorkspaceSkillGenerations(std::string_view active, std::string_view generations,
                                 std::chrono::system_clock::time_point now) {
  auto current = currentWorkspaceGeneration(active, generations);
  // When the pointer cannot be read or checked, the current generation is unknown, so nothing is
  // collected.
  if (!current) return;
  auto candidates = generationCandidates(std::string(generations));
  if (!candidates) return;
  // Starts past the kept three. For example, with 5 candidates, only indexes 3 and 4 are
  // considered.
  for (std::size_t i = kKeptNewest; i < candidates->size(); ++i) {
    const candidate& old = (*candidates)[i];
    // An mtime in the future gives a negative age, so that folder is kept too.
    if (now - old.mtime < kYoungGeneration) continue;
    std::optional<std::string> resolved = resolvedPath(old.path);
    // Canonical paths are compared, so the current generation is recognised however its path is
    // spelled.
    if (!resolved || *resolved == *current) continue;
    // Collection is housekeeping: a generation that cannot go now goes at a later one.
    (void)removeTree(old.path);
  }
}

}  // namespace mcpserve
