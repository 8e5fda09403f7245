/*
 * Checks and writes one Skill's file list into a folder named by its slug. materializeSkill picks
 * the target's Skill root, materializeSkillAtRoot checks the slug and makes the folder, and
 * writeSkillFiles writes each entry, sending SKILL.md through ensureSkillFrontmatter. The slug and
 * path checks refuse names that are empty, absolute, hold a NUL byte or have a ".." element. The
 * call's context is checked before the folder is made and before each file, so a cancelled call
 * stops between writes.
 */
#include "mcpserve/skills/skill_materialize.h"

#include <nlohmann/json.hpp>

#include "base/concurrency/context.h"
#include "base/sprintf.h"
#include "base/system/path.h"
#include "mcpserve/backend/tool_arguments.h"
#include "mcpserve/files/guarded_files.h"
#include "mcpserve/files/safe_paths.h"
#include "mcpserve/runtime/runtime_layout.h"
#include "mcpserve/runtime/runtime_plugin.h"
#include "mcpserve/skills/project_local_skill_assets.h"
#include "mcpserve/skills/skill_frontmatter.h"

namespace mcpserve {
namespace {

// A NUL byte would cut the name short once it reaches a system call as a C string.
bool holdsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool unsafeSkillPath(std::string_view path) {
  // The checks are textual: "a/./b" and "a//b" pass, and only elements that are exactly ".." are
  // refused.
  return path.empty() || path.starts_with('/') || containsParent(path) || holdsNul(path);
}

}  // namespace

// Walks the path one element at a time. For example, "a/../b" yields "a" and then "..", so it
// returns true. "..a" and "a/" (whose last element is empty) return false.
bool containsParent(std::string_view path) {
  while (true) {
    std::size_t slash = path.find('/');
    if (path.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) return false;
    path.remove_prefix(slash + 1);
  }
}

base::Error checkSkillSlug(std::string_view slug) {
  if (slug.empty() || slug.find('/') != std::string_view::npos || slug == "." || slug == ".." ||
      holdsNul(slug))
    return base::Errorf("unsafe Skill slug: %q", slug);
  return nullptr;
}

base::Error checkSkillHasSkillFile(std::string_view slug, const nlohmann::json& files) {
  // Only a top-level entry counts: "docs/SKILL.md" does not satisfy the check, and a non-list
  // files value always fails it.
  if (files.is_array())
    for (const nlohmann::json& entry : files)
      if (entry.is_object() && textMember(entry, "path") == "SKILL.md") return nullptr;
  return base::Errorf("Skill %s has no SKILL.md", slug);
}

base::Error writeSkillFiles(const base::Context& ctx, std::string_view folder,
                            std::string_view slug, const nlohmann::json& files,
                            std::string_view description) {
  // A non-list files value writes nothing and succeeds. install_skill's checkSkillHasSkillFile has
  // already refused that case.
  if (!files.is_array()) return nullptr;
  for (const nlohmann::json& entry : files) {
    if (!entry.is_object()) continue;
    // A Skill of many files must not outlive the call that asked for it.
    TRY(ctx.Err());
    std::string path = textMember(entry, "path");
    if (unsafeSkillPath(path)) return base::Errorf("unsafe path in skill: %s", path);
    std::string content = textMember(entry, "content");
    // Only the exact top-level path gets frontmatter; SKILL.md files in subfolders are written as
    // given.
    if (path == "SKILL.md") content = ensureSkillFrontmatter(content, slug, description);
    TRY(writeTextFile(base::JoinPath({folder, path}), content));
  }
  return nullptr;
}

base::Result<std::string> materializeSkillAtRoot(const base::Context& ctx,
                                                 const RuntimeLayout& layout,
                                                 std::string_view target, std::string_view root,
                                                 std::string_view slug, const nlohmann::json& files,
                                                 std::string_view description, bool projectLocal) {
  TRY(checkSkillSlug(slug));
  TRY(ctx.Err());
  std::string folder = base::JoinPath({root, slug});
  // The Skill folder exists before any file is written into it.
  TRY(ensureSafeDirectory(folder));
  TRY(writeSkillFiles(ctx, folder, slug, files, description));
  // The extras come after the Skill's own files, so a failure here leaves those files in place.
  if (projectLocal) TRY(installProjectLocalSkillAssets(ctx, layout, target, slug, files));
  return folder;
}

base::Result<std::string> materializeSkill(const base::Context& ctx, const RuntimeLayout& layout,
                                           std::string_view target, std::string_view slug,
                                           const nlohmann::json& files,
                                           std::string_view description, bool projectLocal) {
  if (!supportedAgentTarget(target))
    return base::Fail(base::Errorf("unsupported agent target: %s", target));
  // A project-local root is used as the layout gives it. A runtime root goes through
  // checkedRuntimeSkillRoot, whose failure ends the call before the slug is checked.
  std::string root = projectLocal ? layout.skillRoot(target, projectLocal)
                                  : TRY(checkedRuntimeSkillRoot(layout, target));
  return materializeSkillAtRoot(ctx, layout, target, root, slug, files, description, projectLocal);
}

}  // namespace mcpserve
