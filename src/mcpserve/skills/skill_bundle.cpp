/*
 * Checks the Skill bundle that a workspace resolution carries and turns its sources into
 * workspaceSkillSource records. It also computes the fingerprints those checks compare against.
 * validateWorkspaceSkillBundle checks, in order: the protocol, each source's fields, duplicate ids
 * and slugs, each file list's content hash, the order against the resolution's skills, the scope
 * role ids, and finally the bundle fingerprint; the first failure ends it. Both hashes build a
 * list of text parts and pass it to workspaceStablePartsFingerprint. unreadableSkillIDs separately
 * gathers the ids the resolution marks unreadable.
 */
#include "mcpserve/skills/skill_bundle.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/sprintf.h"
#include "base/system/hash.h"
#include "base/text/numbers.h"
#include "base/text/strings.h"
#include "mcpserve/backend/tool_arguments.h"
#include "mcpserve/skills/skill_materialize.h"

namespace mcpserve {
namespace {

constexpr const char* kBundleProtocol = "workspace-skill-bundle/v1";

using nlohmann::json;

// A source's version: a JSON number truncated toward zero, else 0.
std::int64_t sourceVersion(const json& source) {
  // A missing member gives 0, as does a value such as 0.5. Either falls below checkSourceFields'
  // minimum of 1.
  const json* version = findMember(source, "version");
  return version == nullptr ? 0 : truncatedInt(*version, 0);
}

std::string trimmed(const json& object, const char* key) {
  return std::string(base::TrimSpace(textMember(object, key)));
}

// This is called only after checkSourceFields, so at("files") always finds the member. The
// description is kept untrimmed, unlike id and slug.
workspaceSkillSource sourceRecord(const json& source) {
  std::string description = textMember(source, "description");
  if (description.empty()) description = textMember(source, "summary");
  return {trimmed(source, "id"), trimmed(source, "slug"), std::move(description),
          source.at("files")};
}

base::Error invalidSource(const std::string& id) {
  // A blank id shows as "?" so the message still names the source.
  return base::Errorf("workspace Skill bundle source %s is invalid", id.empty() ? "?" : id);
}

// Rules a and b of one source: its fields, before it is compared with the others.
base::Error checkSourceFields(const json& source) {
  if (!source.is_object()) return base::New("workspace Skill bundle contains invalid metadata");
  std::string id = trimmed(source, "id");
  std::string slug = trimmed(source, "slug");
  const json* files = findMember(source, "files");
  // checkSkillSlug returns an error for a bad slug, so any non-null result refuses the source. So
  // do a missing or empty file list and a version below 1.
  if (id.empty() || checkSkillSlug(slug) || files == nullptr || !files->is_array() ||
      files->empty() || sourceVersion(source) < 1)
    return invalidSource(id);
  return nullptr;
}

base::Error checkSourceFiles(const json& source, const std::string& id) {
  // Every entry needs text path and content. The hash is then recomputed over the whole list and
  // must equal the source's content_hash text exactly.
  for (const json& file : source.at("files")) {
    const json* path = findMember(file, "path");
    const json* content = findMember(file, "content");
    if (path == nullptr || !path->is_string() || content == nullptr || !content->is_string())
      return base::Errorf("workspace Skill bundle files for %s are invalid", id);
  }
  if (workspaceSkillSourceContentHash(source.at("files")) != textMember(source, "content_hash"))
    return base::Errorf("workspace Skill bundle content hash for %s is invalid", id);
  return nullptr;
}

base::Result<std::vector<workspaceSkillSource>> checkedSources(const json& bundleSources) {
  std::vector<workspaceSkillSource> sources;
  std::set<std::string> ids;
  std::set<std::string> slugs;
  for (const json& source : bundleSources) {
    TRY(checkSourceFields(source));
    workspaceSkillSource record = sourceRecord(source);
    // Ids and slugs are recorded only after a source passes every check. A source repeating an
    // earlier id or slug therefore fails as invalid before its files are looked at.
    if (ids.contains(record.ID) || slugs.contains(record.Slug))
      return base::Fail(invalidSource(record.ID));
    TRY(checkSourceFiles(source, record.ID));
    ids.insert(record.ID);
    slugs.insert(record.Slug);
    sources.push_back(std::move(record));
  }
  return sources;
}

bool sameOrder(const json* skills, const std::vector<workspaceSkillSource>& sources) {
  // The comparison is by position, so the same ids in another order fail. Only each resolution
  // skill's id is compared, and it is not trimmed.
  if (skills->size() != sources.size()) return false;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const json& skill = (*skills)[i];
    const json* id = findMember(skill, "id");
    if (id == nullptr || !id->is_string() || id->get<std::string>() != sources[i].ID) return false;
  }
  return true;
}

base::Result<std::vector<std::string>> scopeRoleIDs(const json& resolution) {
  const json* scope = findMember(resolution, "scope_role_ids");
  std::vector<std::string> ids;
  // A missing or null scope is an empty list. It still adds a count of 0 to the fingerprint.
  if (scope == nullptr || scope->is_null()) return ids;
  if (!scope->is_array()) return base::Fail(base::New("workspace Skill scope is invalid"));
  for (const json& id : *scope) {
    if (!id.is_string()) return base::Fail(base::New("workspace Skill scope is invalid"));
    ids.push_back(id.get<std::string>());
  }
  return ids;
}

// An unreadable id as text; "" for what names no Skill.
std::string idText(const json& value) {
  if (value.is_string()) return std::string(base::TrimSpace(value.get<std::string>()));
  if (value.is_number()) return base::FormatFloat(value.get<double>());
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  return "";
}

}  // namespace

std::string workspaceStablePartsFingerprint(const std::vector<std::string>& parts) {
  base::SHA256Hasher hasher;
  for (const std::string& part : parts)
    hasher.Update(std::to_string(part.size()) + ":").Update(part);
  return "sha256:" + hasher.HexSum();
}

std::string workspaceSkillSourceContentHash(const json& files) {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (files.is_array())
    for (const json& file : files)
      pairs.emplace_back(textMember(file, "path"), textMember(file, "content"));
  // Sorting makes the hash independent of the order of files in the list. A non-array gives a
  // count of 0 and no pairs.
  std::sort(pairs.begin(), pairs.end());
  std::vector<std::string> parts{"skill-source/v1", std::to_string(pairs.size())};
  for (auto& [path, content] : pairs) {
    parts.push_back(std::move(path));
    parts.push_back(std::move(content));
  }
  return workspaceStablePartsFingerprint(parts);
}

std::string workspaceSkillBundleFingerprint(const std::vector<std::string>& scopeRoleIDs,
                                            const json& sources) {
  std::vector<std::string> parts{kBundleProtocol, std::to_string(scopeRoleIDs.size())};
  parts.insert(parts.end(), scopeRoleIDs.begin(), scopeRoleIDs.end());
  // Sources that are not an array count as zero and add nothing more.
  parts.push_back(std::to_string(sources.is_array() ? sources.size() : 0));
  if (sources.is_array()) {
    for (const json& source : sources) {
      for (const char* key : {"id", "slug", "summary", "description"})
        parts.push_back(textMember(source, key));
      parts.push_back("0");
      parts.push_back(std::to_string(sourceVersion(source)));
      parts.push_back(textMember(source, "head_sha"));
      parts.push_back(textMember(source, "content_hash"));
    }
  }
  return workspaceStablePartsFingerprint(parts);
}

base::Result<std::vector<workspaceSkillSource>> validateWorkspaceSkillBundle(
    const json& resolution) {
  // A missing bundle is reported the same way as a wrong protocol version.
  const json* bundle = findMember(resolution, "skill_bundle");
  if (bundle == nullptr || textMember(*bundle, "protocol_version") != kBundleProtocol)
    return base::Fail(base::New("workspace Skill bundle is unavailable"));
  const json* bundleSources = findMember(*bundle, "skills");
  if (bundleSources == nullptr || !bundleSources->is_array())
    return base::Fail(base::New("workspace Skill bundle sources are invalid"));
  std::vector<workspaceSkillSource> sources = TRY(checkedSources(*bundleSources));
  const json* skills = findMember(resolution, "skills");
  if (skills == nullptr || !skills->is_array())
    return base::Fail(base::New("workspace Skill resolution is invalid"));
  if (!sameOrder(skills, sources))
    return base::Fail(base::New("workspace Skill bundle order does not match resolution"));
  std::vector<std::string> scope = TRY(scopeRoleIDs(resolution));
  // The fingerprint is taken over the raw bundle sources rather than the checked records.
  // Untrimmed ids and slugs and the summary therefore count exactly as received.
  if (workspaceSkillBundleFingerprint(scope, *bundleSources) != textMember(*bundle, "fingerprint"))
    return base::Fail(base::New("workspace Skill bundle fingerprint is invalid"));
  return sources;
}

std::vector<std::string> unreadableSkillIDs(const json& resolution) {
  // The top-level list comes first, then the bundle's, then the delta's. An absent parent adds
  // nothing, and a parent without the list adds a null that the loop skips.
  std::vector<const json*> lists{findMember(resolution, "unreadable_skill_ids")};
  for (const char* parent : {"skill_bundle", "skill_delta"})
    if (const json* object = findMember(resolution, parent))
      lists.push_back(findMember(*object, "unreadable_skill_ids"));
  std::vector<std::string> ids;
  for (const json* list : lists) {
    if (list == nullptr || !list->is_array()) continue;
    for (const json& value : *list) {
      std::string id = idText(value);
      // A linear search finds repeats, so each id keeps the place where it first appeared.
      if (!id.empty() && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
  }
  return ids;
}

}  // namespace mcpserve
