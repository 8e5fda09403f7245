// The Skill part of a workspace resolution: the bundle of Skill sources the backend sends,
// accepted only when every source, its content hash and the bundle's fingerprint check
// out, and the Skills the caller may not read.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace mcpserve {

// One Skill to place in the workspace.
struct workspaceSkillSource {
  std::string ID;           // Trimmed.
  std::string Slug;         // Trimmed.
  std::string Description;  // "description", or "summary" when that is empty.
  nlohmann::json Files;     // The source's list of {"path", "content"} objects, as received.
  bool operator==(const workspaceSkillSource&) const = default;
};

// "sha256:" and the hexadecimal SHA-256 of each text's byte length in decimal, ":" and
// the text, in order (a, bc hashes the bytes 1:a2:bc).
std::string workspaceStablePartsFingerprint(const std::vector<std::string>& parts);

// The fingerprint of "skill-source/v1", the number of files and each file's path and
// content, the files sorted by path and then content. A missing or non-text path or
// content counts as "".
std::string workspaceSkillSourceContentHash(const nlohmann::json& files);

// The fingerprint of "workspace-skill-bundle/v1", the scope role ids (count, then each),
// and the sources (count, then per source its id, slug, summary and description as
// received, "0", its version as an integer, head_sha and content_hash).
std::string workspaceSkillBundleFingerprint(const std::vector<std::string>& scopeRoleIDs,
                                            const nlohmann::json& sources);

// The sources of the resolution's "skill_bundle", in bundle order, once the bundle's
// version, every source (id, slug, version, files, content hash; no id or slug twice),
// their order against the resolution's "skills", the scope role ids and the fingerprint
// check out. Fails with the message of the first broken rule ("workspace Skill bundle is
// unavailable", "... source <id> is invalid", "... order does not match resolution",
// "... fingerprint is invalid", and so on).
base::Result<std::vector<workspaceSkillSource>> validateWorkspaceSkillBundle(
    const nlohmann::json& resolution);

// The ids listed as unreadable by the resolution, its bundle and its "skill_delta", in that
// order, each once, as trimmed texts (numbers and booleans as printed; null, objects, lists
// and blank texts skipped).
std::vector<std::string> unreadableSkillIDs(const nlohmann::json& resolution);

}  // namespace mcpserve
