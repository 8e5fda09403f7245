// Workspace resolution and get_workspace against the fake backend, with the repository
// read from a real git checkout, and the Skill sources of both resolution forms.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/processes/exec.h"
#include "mcpserve/backend/repository.h"
#include "mcpserve/backend_tool_harness.h"
#include "mcpserve/skills/skill_bundle.h"
#include "mcpserve/skills/workspace.h"
#include "support/files.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Tests drive workspace resolution and the get_workspace tool through the backend tool harness and
// its fake backend. SetUp gives the machine ID with surrounding spaces, and every request and
// result expects it trimmed to "m-1". git() runs git in the handler's work directory and fails the
// test unless it exits 0. resolveQuery() returns the query of the latest resolve request. The
// tests cover the query's contents, the tool's output and failures, repository detection without
// git or past a deadline, and Skill sources taken one request per Skill or from a bundle.
class WorkspaceTest : public mcpservetest::BackendToolTest {
 protected:
  void SetUp() override {
    BackendToolTest::SetUp();
    env_.Set("QUORBEL_MACHINE_ID", " m-1 ");
  }
  void git(const std::vector<std::string>& arguments) {
    base::exec::Command command;
    command.Argv = {"git", "-C", handler_->workDir()};
    command.Argv.insert(command.Argv.end(), arguments.begin(), arguments.end());
    auto output = base::exec::Run(base::Context::Background(), command);
    ASSERT_TRUE(output && output->ExitCode == 0);
  }
  fakebackend::WorkspaceState& workspaces() { return backend_->State().Workspaces(); }
  std::string resolveQuery() { return sent("/me/workspace/resolve").back().Query; }
};

TEST_F(WorkspaceTest, ResolutionSendsMachinePathAndRepository) {
  workspaces().SetResolution({{"base_role_id", "base"}, {"skills", {{{"id", "k1"}}}}});
  auto plain = mcpserve::resolveWorkspace(*handler_, base::Context::Background());
  ASSERT_TRUE(plain) << plain.error().message();
  // Before git init, the work directory is not a checkout, so the repository is empty and
  // github_repository is left out of the query.
  EXPECT_EQ(plain->Repository, "");
  EXPECT_EQ(resolveQuery(),
            base::EncodeQuery({{"machine", {"m-1"}}, {"path", {handler_->workDir()}}}))
      << "no repository outside a checkout";

  git({"init", "-q"});
  // The remote's mixed-case owner and name come back lowercased as owner/repo, and the next
  // resolve request carries them.
  git({"remote", "add", "origin", "https://github.com/Owner/Repo.git"});
  auto checkout = mcpserve::resolveWorkspace(*handler_, base::Context::Background());
  ASSERT_TRUE(checkout);
  EXPECT_EQ(checkout->Repository, "owner/repo");
  EXPECT_EQ(resolveQuery(), base::EncodeQuery({{"github_repository", {"owner/repo"}},
                                               {"machine", {"m-1"}},
                                               {"path", {handler_->workDir()}}}));

  auto tool = call("get_workspace", json::object());
  ASSERT_TRUE(tool);
  // Fields the resolution omitted are filled in as empty strings or an empty array, and
  // scope_role_ids is returned even though the fake never set it.
  EXPECT_EQ(*tool, (json{{"machine_id", "m-1"},
                         {"path", handler_->workDir()},
                         {"scope_role_ids", json::array()},
                         {"base_role_id", "base"},
                         {"organization_role_id", ""},
                         {"repository_role_id", ""},
                         {"detected_github_repository", "owner/repo"},
                         {"resolution_error", ""},
                         {"skills", {{{"id", "k1"}}}}}));
}

TEST_F(WorkspaceTest, ResolutionFailures) {
  // A whitespace-only error counts as none. A non-blank one is trimmed and fails the tool.
  workspaces().SetResolution({{"resolution_error", "  \n"}});
  EXPECT_TRUE(mcpserve::resolveWorkspace(*handler_, base::Context::Background()))
      << "a blank error blocks nothing";
  workspaces().SetResolution({{"resolution_error", " no access "}});
  auto blocked = call("get_workspace", json::object());
  ASSERT_FALSE(blocked) << "the tool fails";
  EXPECT_EQ(blocked.error().message(), "workspace resolution blocked: no access");
  // A 200 reply that is not an object gives one error; a 503 gives the method, path, status and
  // body.
  script("GET", "/me/workspace/resolve", 200, json::array());
  EXPECT_EQ(call("get_workspace", json::object()).error().message(),
            "workspace resolution returned an invalid response");
  script("GET", "/me/workspace/resolve", 503, json::object());
  EXPECT_EQ(call("get_workspace", json::object()).error().message(),
            "GET /me/workspace/resolve -> 503: {}");
}

TEST_F(WorkspaceTest, RepositoryLookupWithoutGitOrCutOff) {
  testsupport::TempDir bin;
  // PATH holds only an empty folder, so git cannot be found; that is a success with an empty
  // repository.
  env_.Set("PATH", bin.path().string());
  auto missing = mcpserve::detectRepository(base::Context::Background(), handler_->workDir());
  ASSERT_TRUE(missing) << "no git: no repository";
  EXPECT_EQ(*missing, "");

  // This git only sleeps, so the 200 ms deadline ends the lookup and it must come back as an
  // error.
  testsupport::WriteFileText(bin.path() / "git", "#!/bin/sh\nexec /bin/sleep 60\n");
  fs::permissions(bin.path() / "git", fs::perms::owner_all);
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200));
  auto hung = mcpserve::detectRepository(ctx, handler_->workDir());
  cancel();
  ASSERT_FALSE(hung) << "an unknown repository is not an absent one";
  EXPECT_TRUE(hung.error().message().starts_with("detect repository: ")) << hung.error().message();
}

TEST_F(WorkspaceTest, SkillSourcesFetchedPerSkill) {
  workspaces().PutSkillFiles("k1", {{{"path", "SKILL.md"}, {"content", "one"}}});
  workspaces().PutSkillFiles("k3", json::array());
  // k1's padded id and slug are trimmed, k2 is listed as unreadable and skipped without a request,
  // and the plain string and the blank-id entry are dropped, leaving one source.
  json resolution{{"skills",
                   {{{"id", " k1 "}, {"slug", " one "}, {"summary", "first"}},
                    {{"id", "k2"}, {"slug", "two"}},
                    "not a skill",
                    {{"id", " "}}}},
                  {"skill_delta", {{"unreadable_skill_ids", {"k2"}}}}};
  auto sources =
      mcpserve::workspaceSkillSources(*handler_, base::Context::Background(), resolution);
  ASSERT_TRUE(sources) << sources.error().message();
  ASSERT_EQ(sources->size(), 1u);
  EXPECT_EQ((*sources)[0],
            (mcpserve::workspaceSkillSource{
                "k1", "one", "first", {{{"path", "SKILL.md"}, {"content", "one"}}}}));
  EXPECT_TRUE(sent("/skills/k2/files").empty()) << "an unreadable Skill is not fetched";

  // A Skill whose files come back as an empty array is an error, and so is one with no slug.
  resolution["skills"] = {{{"id", "k3"}, {"slug", "three"}}};
  EXPECT_EQ(mcpserve::workspaceSkillSources(*handler_, base::Context::Background(), resolution)
                .error()
                .message(),
            "Skill k3 has no source files");
  resolution["skills"] = {{{"id", "k1"}}};
  EXPECT_EQ(mcpserve::workspaceSkillSources(*handler_, base::Context::Background(), resolution)
                .error()
                .message(),
            "Skill k1 has no slug");
}

TEST_F(WorkspaceTest, BundleSourcesWithoutUnreadableOnes) {
  // bundleSource fills content_hash with workspaceSkillSourceContentHash, and the fingerprint
  // below uses workspaceSkillBundleFingerprint, so the bundle's hashes match what the code
  // computes.
  auto bundleSource = [](const std::string& id) {
    json files = json::array({{{"path", "SKILL.md"}, {"content", id}}});
    return json{
        {"id", id},        {"slug", id},
        {"version", 1},    {"files", files},
        {"head_sha", "h"}, {"content_hash", mcpserve::workspaceSkillSourceContentHash(files)}};
  };
  json sources = json::array({bundleSource("a"), bundleSource("b")});
  json resolution{{"skills", {{{"id", "a"}}, {{"id", "b"}}}},
                  {"skill_bundle",
                   {{"protocol_version", "workspace-skill-bundle/v1"},
                    {"skills", sources},
                    {"fingerprint", mcpserve::workspaceSkillBundleFingerprint({}, sources)}}},
                  {"skill_delta", {{"unreadable_skill_ids", {"a"}}}}};
  // "a" is dropped as unreadable, and the fake backend logs no request at all.
  auto kept = mcpserve::workspaceSkillSources(*handler_, base::Context::Background(), resolution);
  ASSERT_TRUE(kept) << kept.error().message();
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ((*kept)[0].ID, "b");
  EXPECT_TRUE(backend_->Log().All().empty()) << "a bundle needs no request";

  // With the bundle set to null, the same resolution yields an error.
  resolution["skill_bundle"] = nullptr;
  EXPECT_EQ(mcpserve::workspaceSkillSources(*handler_, base::Context::Background(), resolution)
                .error()
                .message(),
            "workspace Skill bundle is unavailable");
}

}  // namespace
