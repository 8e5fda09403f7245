/*
 * Builds a target's Skill catalogue by listing the Skill folders under a root, reading each
 * SKILL.md's frontmatter, and adding one entry per folder under a fixed header. The whole file is
 * then written at once. The root that is listed and the root named in the entries can differ:
 * entries always point at the target's runtime Skill root, so a catalogue built from another
 * folder still names the paths the agent uses. Unreadable SKILL.md files are collected rather than
 * failing the build, and skippedSkillFoldersWarning turns them into a single warning line.
 */
#include "mcpserve/skills/skill_catalog.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/sprintf.h"
#include "base/system/os_error.h"
#include "base/system/path.h"
#include "mcpserve/files/guarded_files.h"
#include "mcpserve/files/safe_write.h"
#include "mcpserve/runtime/runtime_layout.h"
#include "mcpserve/runtime/runtime_plugin.h"
#include "mcpserve/skills/skill_frontmatter.h"

namespace mcpserve {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCatalogHeader =
    "# Quorbel workspace skills\n"
    "\n"
    "These skills were resolved for the current workspace. Before acting, read the full "
    "SKILL.md for every skill that matches the request and follow it. Do not treat skills "
    "from other Quorbel workspaces as available.";

// The names of the folders directly in `root` (links excluded), sorted; none when it is
// missing or "".
base::Result<std::vector<std::string>> skillFolders(const std::string& root) {
  std::vector<std::string> names;
  if (root.empty()) return names;
  std::error_code ec;
  fs::directory_iterator listing(root, ec);
  // Only a missing root counts as empty. Any other error from opening the folder or stepping
  // through it ends the loop and becomes a read-directory failure naming the root.
  if (ec == std::errc::no_such_file_or_directory) return names;
  for (; !ec && listing != fs::directory_iterator(); listing.increment(ec)) {
    // symlink_status does not follow links, so a linked folder is not a directory here and is left
    // out.
    fs::file_status status = listing->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(status)) names.push_back(listing->path().filename().string());
  }
  if (ec) return base::Fail(base::PathError("read directory", root, ec.value()));
  // Sorting keeps the catalogue order stable. It also lets writeCatalogue binary-search a kept
  // list that came from this function.
  std::sort(names.begin(), names.end());
  return names;
}

base::Result<std::string> readSkillFile(const std::string& path) {
  std::optional<std::string> data = TRY(readSafeFile(path, kGuardedFileLimit));
  // readSafeFile gives an empty optional for a missing file. That is turned into an ENOENT path
  // error, so a missing SKILL.md is reported like any other open failure.
  if (!data) return base::Fail(base::PathError("open", path, ENOENT));
  return std::move(*data);
}

// The catalogue over the Skill folders of `listed`, only those in `kept` (sorted) when
// given; gives the failures of the folders left out for an unreadable SKILL.md.
base::Result<std::vector<std::string>> writeCatalogue(
    const RuntimeLayout& layout, std::string_view target, const std::string& listed,
    const std::optional<std::vector<std::string>>& kept) {
  std::string shownRoot = layout.skillRoot(target, /*projectLocal=*/false);
  std::string text(kCatalogHeader);
  std::vector<std::string> skipped;
  for (const std::string& name : TRY(skillFolders(listed))) {
    // binary_search relies on kept being sorted, which holds because it comes from skillFolders.
    if (kept && !std::binary_search(kept->begin(), kept->end(), name)) continue;
    auto data = readSkillFile(base::JoinPath({listed, name, "SKILL.md"}));
    if (!data) {
      skipped.push_back(data.error().message());
      continue;
    }
    // The entry's path always uses the folder name, whatever name the frontmatter gives.
    skillFrontmatterFields fields = skillFrontmatter(*data, name);
    text += "\n\n- name: " + fields.Name + "\n  description: " + fields.Description +
            "\n  path: " + base::JoinPath({shownRoot, name, "SKILL.md"});
  }
  // The file is written only after every folder has been read, so a listing failure leaves the old
  // catalogue in place. Skipped folders do not stop the write.
  TRY(writeTextFile(layout.skillCatalogPath(target), text + "\n"));
  return skipped;
}

}  // namespace

base::Result<std::vector<std::string>> rebuildSkillCatalogAtRoot(const RuntimeLayout& layout,
                                                                 std::string_view target,
                                                                 std::string_view root) {
  return writeCatalogue(layout, target, std::string(root), std::nullopt);
}

base::Result<std::vector<std::string>> rebuildSkillCatalogForSwitch(const RuntimeLayout& layout,
                                                                    std::string_view target,
                                                                    std::string_view next,
                                                                    std::string_view current) {
  std::vector<std::string> kept;
  // An empty current leaves kept as an empty list rather than nullopt. Nothing from next then
  // passes the filter, and only the header is written.
  if (!current.empty()) kept = TRY(skillFolders(std::string(current)));
  return writeCatalogue(layout, target, std::string(next), kept);
}

std::string skippedSkillFoldersWarning(const std::vector<std::string>& skipped) {
  std::string causes;
  // Causes are joined with "; ", so two skipped folders give a count of 2 followed by "first;
  // second".
  for (const std::string& cause : skipped) causes += (causes.empty() ? "" : "; ") + cause;
  return base::Sprintf(
      "[quorbel] warning: %d unreadable Skill folder(s) left out of the catalogue: %s",
      skipped.size(), causes);
}

base::Result<std::vector<std::string>> rebuildSkillCatalog(const RuntimeLayout& layout,
                                                           std::string_view target) {
  // The link-refusing reader cannot pass the Skill cache pointer, so the listing starts
  // from the generation it names.
  return rebuildSkillCatalogAtRoot(layout, target, TRY(checkedRuntimeSkillRoot(layout, target)));
}

}  // namespace mcpserve
