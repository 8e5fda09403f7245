// The Skill cache pointer of a target: its runtime Skill root as a relative symbolic link
// to one generation folder, switched by renaming a new link over it, so agents see either
// the old Skill set or the new one and never a missing or half-filled root.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace mcpserve {

class RuntimeLayout;

// The name prefix of a generation that was a real Skill folder before the pointer.
inline constexpr std::string_view kLegacyGenerationPrefix = "generation-legacy-";

// What a target's pointer was before a synchronisation changed it.
struct workspaceSkillPointerSnapshot {
  std::string Target{};
  std::string Active{};          // The runtime Skill root.
  std::string Generations{};     // Its generations folder.
  std::string PreviousTarget{};  // The link text to go back to.
  bool PreviousExists = false;   // Whether there was a pointer to go back to.
  bool operator==(const workspaceSkillPointerSnapshot&) const = default;
};

// The link text that points from the folder of the runtime Skill root `active` to the
// generation folder `generation` (".workspace-skill-generations/generation-1").
std::string generationLinkText(std::string_view active, std::string_view generation);

// Makes the target's runtime Skill root ready to be switched and records what it was:
// its folder and generations folder made when missing; a missing root gives no previous
// pointer; a pointer is checked (validateWorkspaceGenerationTarget) and kept as the
// previous one; a real folder (the older layout) is exchanged in one step with a new
// pointer and lives on, uncopied, as a "generation-legacy-<n>" generation. Fails with the
// walk's, the check's or the exchange's failure, or "Skill cache is not a directory or
// generation pointer: <path>" for anything else.
base::Result<workspaceSkillPointerSnapshot> prepareWorkspaceSkillPointer(
    const RuntimeLayout& layout, std::string_view target);

// Puts a new link holding `linkText` in place of `active` by one rename from a fresh
// ".workspace-skills-link-<n>" beside it; a real folder there is never replaced. Fails
// with the walk's or the system call's failure, the new link removed.
base::Error replaceWorkspaceSkillPointer(std::string_view active, std::string_view linkText);

// Sets the runtime Skill root back to what the snapshot recorded: the previous pointer
// recreated or set back, or, without one, a current pointer removed once it passes
// validateWorkspaceGenerationTarget. Fails with that check's failure (the link kept),
// "refusing to restore non-pointer Skill cache: <path>", or a system call's.
base::Error restoreWorkspaceSkillPointer(const workspaceSkillPointerSnapshot& snapshot);

}  // namespace mcpserve
