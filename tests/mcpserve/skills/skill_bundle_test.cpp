// The Skill bundle of a workspace resolution: its fingerprints, one refusal per rule of its
// validation, and the unreadable Skills.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcpserve/skills/skill_bundle.h"

namespace {

using nlohmann::json;

// Each part is written as its length, a colon and its bytes before hashing, so {a, bc} cannot
// collide with {ab, c}.
TEST(SkillFingerprintTest, StablePartsKnownAnswer) {
  EXPECT_EQ(mcpserve::workspaceStablePartsFingerprint({"a", "bc"}),
            "sha256:5310a58788781ab25d5ad7c3f85035824b4eb7bdfa394e0ac2186271472b5492")
      << "the bytes 1:a2:bc";
}

TEST(SkillFingerprintTest, ContentHashSortsByPathThenContent) {
  json files = json::array({{{"path", "b"}, {"content", "2"}},
                            {{"path", "a"}, {"content", "y"}},
                            {{"path", "a"}, {"content", "x"}}});
  // The parts are a version tag, the entry count, and then each entry's path and content. Entries
  // are sorted by path and, for equal paths, by content, giving a/x, a/y, b/2.
  EXPECT_EQ(mcpserve::workspaceSkillSourceContentHash(files),
            mcpserve::workspaceStablePartsFingerprint(
                {"skill-source/v1", "3", "a", "x", "a", "y", "b", "2"}));
  // A path that is not text and a missing content both hash as empty strings, and the count is
  // still 1.
  EXPECT_EQ(mcpserve::workspaceSkillSourceContentHash(json::array({{{"path", 1}}})),
            mcpserve::workspaceStablePartsFingerprint({"skill-source/v1", "1", "", ""}));
}

// The content hash is computed from the same files, so a source built here passes the hash rule
// until a case changes one of them.
json source(const std::string& id, const std::string& slug) {
  json files = json::array({{{"path", "SKILL.md"}, {"content", "# " + id}}});
  return {{"id", id},
          {"slug", slug},
          {"summary", "summary of " + id},
          {"description", ""},
          {"head_sha", "h-" + id},
          {"version", 1},
          {"files", files},
          {"content_hash", mcpserve::workspaceSkillSourceContentHash(files)}};
}

// A resolution with two valid sources, a and b, under the scope role r1.
json validResolution() {
  json sources = json::array({source("a", "alpha"), source("b", "beta")});
  // The bundle fingerprint covers the scope role ids as well as the sources, so changing either
  // one breaks it.
  return {{"scope_role_ids", {"r1"}},
          {"skills", {{{"id", "a"}}, {{"id", "b"}}}},
          {"skill_bundle",
           {{"protocol_version", "workspace-skill-bundle/v1"},
            {"skills", sources},
            {"fingerprint", mcpserve::workspaceSkillBundleFingerprint({"r1"}, sources)},
            {"unreadable_skill_ids", json::array()}}}};
}

TEST(SkillBundleTest, ValidBundle) {
  auto sources = mcpserve::validateWorkspaceSkillBundle(validResolution());
  ASSERT_TRUE(sources) << sources.error().message();
  ASSERT_EQ(sources->size(), 2u);
  EXPECT_EQ((*sources)[0].ID, "a");
  EXPECT_EQ((*sources)[0].Slug, "alpha");
  EXPECT_EQ((*sources)[0].Description, "summary of a") << "the summary stands in";
  EXPECT_EQ((*sources)[1].Files, validResolution()["skill_bundle"]["skills"][1]["files"]);

  json fractional = validResolution();
  // Only the version changes here, while the stored fingerprint was built from version 1 and still
  // has to match.
  fractional["skill_bundle"]["skills"][0]["version"] = 1.9;
  EXPECT_TRUE(mcpserve::validateWorkspaceSkillBundle(fractional))
      << "1.9 counts as 1, in the fingerprint too";
}

struct BundleCase {
  const char* name;
  std::function<void(json&)> breakIt;
  const char* want;
};

TEST(SkillBundleTest, EachRuleRefuses) {
  // Returns a reference into the resolution, so a case's assignment changes the very copy that is
  // validated.
  auto sourceOf = [](json& resolution, int i) -> json& {
    return resolution["skill_bundle"]["skills"][i];
  };
  // Each case breaks one rule of an otherwise valid resolution and names the message it expects. A
  // blank id is reported as ?, since no id is left to name. A slug of " alpha" clashes with a's
  // slug once trimmed, so b is refused, while a repeated id is reported under that id. Resolution
  // ids are compared untrimmed, so " a " breaks the order. A null scope passes the scope rule but
  // no longer matches the fingerprint built for r1.
  const BundleCase cases[] = {
      {"NullBundle", [](json& r) { r["skill_bundle"] = nullptr; },
       "workspace Skill bundle is unavailable"},
      {"OtherProtocol", [](json& r) { r["skill_bundle"]["protocol_version"] = "v2"; },
       "workspace Skill bundle is unavailable"},
      {"SourcesNotAList", [](json& r) { r["skill_bundle"]["skills"] = json::object(); },
       "workspace Skill bundle sources are invalid"},
      {"SourceNotAnObject", [&](json& r) { sourceOf(r, 0) = "a"; },
       "workspace Skill bundle contains invalid metadata"},
      {"BlankID", [&](json& r) { sourceOf(r, 0)["id"] = " "; },
       "workspace Skill bundle source ? is invalid"},
      {"SlugWithSlash", [&](json& r) { sourceOf(r, 0)["slug"] = "a/b"; },
       "workspace Skill bundle source a is invalid"},
      {"DotDotSlug", [&](json& r) { sourceOf(r, 0)["slug"] = ".."; },
       "workspace Skill bundle source a is invalid"},
      {"NulInSlug", [&](json& r) { sourceOf(r, 0)["slug"] = std::string("..\0", 3); },
       "workspace Skill bundle source a is invalid"},
      {"NoFiles", [&](json& r) { sourceOf(r, 0)["files"] = json::array(); },
       "workspace Skill bundle source a is invalid"},
      {"VersionBelowOne", [&](json& r) { sourceOf(r, 0)["version"] = 0.5; },
       "workspace Skill bundle source a is invalid"},
      {"SlugTwice", [&](json& r) { sourceOf(r, 1)["slug"] = " alpha"; },
       "workspace Skill bundle source b is invalid"},
      {"IDTwice", [&](json& r) { sourceOf(r, 1)["id"] = "a"; },
       "workspace Skill bundle source a is invalid"},
      {"FileContentNotText", [&](json& r) { sourceOf(r, 0)["files"][0]["content"] = 1; },
       "workspace Skill bundle files for a are invalid"},
      {"ContentHashDiffers", [&](json& r) { sourceOf(r, 1)["content_hash"] = "sha256:00"; },
       "workspace Skill bundle content hash for b is invalid"},
      {"ResolutionSkillsNotAList", [](json& r) { r["skills"] = nullptr; },
       "workspace Skill resolution is invalid"},
      {"OtherOrder", [](json& r) { std::swap(r["skills"][0], r["skills"][1]); },
       "workspace Skill bundle order does not match resolution"},
      {"IDsWithBlanks", [](json& r) { r["skills"][0]["id"] = " a "; },
       "workspace Skill bundle order does not match resolution"},
      {"ScopeNotTexts", [](json& r) { r["scope_role_ids"] = {1}; },
       "workspace Skill scope is invalid"},
      {"FingerprintDiffers", [](json& r) { r["scope_role_ids"] = nullptr; },
       "workspace Skill bundle fingerprint is invalid"},
  };
  // A fresh resolution per case keeps one case's change from reaching the next.
  for (const BundleCase& c : cases) {
    SCOPED_TRACE(c.name);
    json resolution = validResolution();
    c.breakIt(resolution);
    auto sources = mcpserve::validateWorkspaceSkillBundle(resolution);
    ASSERT_FALSE(sources);
    EXPECT_EQ(sources.error().message(), c.want);
  }
}

TEST(UnreadableSkillIDsTest, GatheredOnceInOrder) {
  json resolution{{"unreadable_skill_ids", {" a ", nullptr, "", 7}},
                  {"skill_bundle", {{"unreadable_skill_ids", {"b", "a", true}}}},
                  {"skill_delta", {{"unreadable_skill_ids", {"c", {{"x", 1}}}}}}};
  // Ids are trimmed. Nulls, empty strings and objects are dropped, and numbers and booleans become
  // their text. A repeated id keeps only its first place, so a is not listed again after b.
  EXPECT_EQ(mcpserve::unreadableSkillIDs(resolution),
            (std::vector<std::string>{"a", "7", "b", "true", "c"}));
  EXPECT_TRUE(mcpserve::unreadableSkillIDs({{"skill_delta", {"a"}}}).empty())
      << "a list is read only inside an object";
}

}  // namespace
