// A target's Skill catalogue, T/skill-catalog.md: the header that tells an agent how to
// use the workspace's Skills, then each Skill's name, description and SKILL.md path.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace mcpserve {

class RuntimeLayout;

// Lists the Skill folders of `root` in name order (a missing root has none; a link is not
// a Skill folder), reads each one's SKILL.md frontmatter and writes the catalogue, the
// paths naming the target's runtime Skill root whatever `root` is. A folder whose SKILL.md
// is missing or unreadable ("open <path>: no such file or directory" or the reader's
// failure) is left out, so one broken Skill does not hide the others; those failures are
// returned, in name order, for the caller to report. Fails, leaving the old catalogue,
// with the listing's failure or the writer's.
base::Result<std::vector<std::string>> rebuildSkillCatalogAtRoot(const RuntimeLayout& layout,
                                                                 std::string_view target,
                                                                 std::string_view root);

// The catalogue to show while the runtime Skill root switches between the Skill folders
// `next` and `current`: rebuildSkillCatalogAtRoot over `next`, listing only the folders
// that `current` holds too, so it names no Skill that is missing on either side of the
// switch. An empty or missing `current` gives the header alone.
base::Result<std::vector<std::string>> rebuildSkillCatalogForSwitch(const RuntimeLayout& layout,
                                                                    std::string_view target,
                                                                    std::string_view next,
                                                                    std::string_view current);

// rebuildSkillCatalogAtRoot over the runtime Skill root, through its Skill cache pointer
// when it is one; checkedRuntimeSkillRoot's failure when it cannot be trusted.
base::Result<std::vector<std::string>> rebuildSkillCatalog(const RuntimeLayout& layout,
                                                           std::string_view target);

// The warning a tool adds to its result for the Skill folders a rebuild left out: their
// number and failures.
std::string skippedSkillFoldersWarning(const std::vector<std::string>& skipped);

}  // namespace mcpserve
