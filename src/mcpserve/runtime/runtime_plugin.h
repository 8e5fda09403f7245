// The runtime plugin of a plugin target (its manifest and its Skill root, which may be a
// pointer into the Skill cache's generations), and the marker that says a target's
// runtime folder is ready.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/result.h"

namespace mcpserve {

class RuntimeLayout;

// The Codex plugin manifest of a Skill plugin named `slug`.
nlohmann::json codexPluginManifest(std::string_view slug);

// The text of the symbolic link at `path`; "" when it cannot be read.
std::string mustReadlink(std::string_view path);

// The target's runtime Skill root as a place to write or list Skills in, found without
// writing anything: a real folder, or a missing one, as the layout gives it; a Skill cache
// pointer that validateWorkspaceGenerationTarget accepts, as the generation it names with
// links resolved. Fails with the walk's failure (a link on the way to the root or to the
// generations folder), the pointer check's, or "runtime Skill root is not a directory:
// <path>" for anything else.
base::Result<std::string> checkedRuntimeSkillRoot(const RuntimeLayout& layout,
                                                  std::string_view target);

// Checks that the Skill cache pointer at `pointerPath`, a link to `linkTarget` (relative
// to the pointer's folder unless absolute), leads to a folder inside `generationsPath` (or
// to that folder itself) once links are resolved. Fails with "Skill cache pointer is
// dangling: <pointer>: <cause>", "Skill cache pointer leaves Quorbel generations: <pointer>",
// "Skill cache pointer does not target a directory: <pointer>", or the failure to resolve
// the generations folder.
base::Error validateWorkspaceGenerationTarget(std::string_view pointerPath,
                                              std::string_view generationsPath,
                                              std::string_view linkTarget);

// For a plugin target, writes its plugin manifest and makes sure its runtime Skill root is
// a folder (made when missing) or a pointer that checkedRuntimeSkillRoot accepts. Other
// targets have nothing to do.
base::Error ensureRuntimePlugin(const RuntimeLayout& layout, std::string_view target);

// Writes T/installed: "quorbel (<profile>) runtime ready for <target>" and a line feed.
base::Error markRuntimeInstalled(const RuntimeLayout& layout, std::string_view target,
                                 std::string_view profile);

}  // namespace mcpserve
