// A target's Skill catalogue, T/skill-catalog.md: the header that tells an agent how to
// use the workspace's Skills, then each Skill's name, description and SKILL.md path.
#pragma once

#include <string_view>

#include "base/error.h"

namespace mcpserve {

class RuntimeLayout;

// Lists the Skill folders of `root` in name order (a missing root has none; a link is not
// a Skill folder), reads each one's SKILL.md frontmatter and writes the catalogue, the
// paths naming the target's runtime Skill root whatever `root` is. Fails, leaving the old
// catalogue, with the listing's failure, a Skill folder's missing or unreadable SKILL.md
// ("open <path>: no such file or directory" or the reader's failure), or the writer's.
base::Error rebuildSkillCatalogAtRoot(const RuntimeLayout& layout, std::string_view target,
                                      std::string_view root);

// rebuildSkillCatalogAtRoot over the runtime Skill root, through its Skill cache pointer
// when it is one.
base::Error rebuildSkillCatalog(const RuntimeLayout& layout, std::string_view target);

}  // namespace mcpserve
