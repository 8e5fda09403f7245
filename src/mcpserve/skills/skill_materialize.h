// Laying one Skill's files into an agent's Skill root: the slug and path checks, the
// frontmatter of its SKILL.md and, for a project-local install, the extras some agents
// need. Every file goes through the link-refusing writers (files 0600, folders 0700).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/result.h"

namespace base {
class Context;
}

namespace mcpserve {

class RuntimeLayout;

// Whether any "/"-separated element of `path` is "..".
bool containsParent(std::string_view path);

// Null for a slug that names one folder: not empty, no "/" or NUL byte, neither "." nor
// ".."; otherwise "unsafe Skill slug: <quoted slug>".
base::Error checkSkillSlug(std::string_view slug);

// Null when `files` holds the Skill's own SKILL.md (an object entry whose "path" is
// "SKILL.md"); otherwise "Skill <slug> has no SKILL.md". Without it the Skill's folder is
// one no catalogue can list, so callers refuse such a Skill before writing anything.
base::Error checkSkillHasSkillFile(std::string_view slug, const nlohmann::json& files);

// Writes the file entries of `files` (a JSON list; anything else holds none) below
// `folder`, in list order: entries that are not objects are skipped; a "path" (a string)
// that is empty, absolute, has a ".." element or holds a NUL byte is refused with "unsafe
// path in skill: <path>"; a missing or non-string "content" writes an empty file; the top-level
// "SKILL.md" passes through ensureSkillFrontmatter with `slug` and `description`. Before
// each file it gives up with ctx.Err() once the call's context has ended. The first
// failure ends it; files written before it stay.
base::Error writeSkillFiles(const base::Context& ctx, std::string_view folder,
                            std::string_view slug, const nlohmann::json& files,
                            std::string_view description);

// Writes the Skill into root/slug (made with its parents) and, when `projectLocal`, the
// target's project-local extras (installProjectLocalSkillAssets). Gives root/slug. Fails
// with checkSkillSlug's failure, ctx.Err() once the call's context has ended (checked
// before the folder is made and before each file), writeSkillFiles' failure or a writer's.
base::Result<std::string> materializeSkillAtRoot(const base::Context& ctx,
                                                 const RuntimeLayout& layout,
                                                 std::string_view target, std::string_view root,
                                                 std::string_view slug, const nlohmann::json& files,
                                                 std::string_view description, bool projectLocal);

// materializeSkillAtRoot into the target's Skill root; a runtime root that is a Skill
// cache pointer is followed, so the files land in the published generation. Fails first
// with "unsupported agent target: <target>" for a name outside the seven, then, before
// writing anything, with checkedRuntimeSkillRoot's failure.
base::Result<std::string> materializeSkill(const base::Context& ctx, const RuntimeLayout& layout,
                                           std::string_view target, std::string_view slug,
                                           const nlohmann::json& files,
                                           std::string_view description, bool projectLocal);

}  // namespace mcpserve
