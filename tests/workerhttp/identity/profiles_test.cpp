/*
 * Tests for agent profile handling in the worker's register and refresh flow. They cover
 * validating profiles from a register reply against the worker ID, validating and selecting
 * requested profile IDs, matching probe reports to requested profiles, and building each profile's
 * JSON report. Most are tables whose want column is the exact error message, with an empty string
 * for success. The report builder is checked against a golden string and with a stub login probe
 * that counts its calls.
 */
#include "workerhttp/identity/profiles.h"

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/concurrency/context.h"
#include "support/temp_dir.h"
#include "workercore/agent_profile.h"
#include "workercore/model_catalog.h"
#include "workercore/profile_probe_result.h"

namespace {

using workercore::AgentProfile;

// Fields go in order id, worker, tool, name, home. The defaults make a complete profile for worker
// w-1.
AgentProfile profile(std::string id, std::string tool = "claude", std::string home = "/h",
                     std::string worker = "w-1") {
  return {std::move(id), std::move(worker), std::move(tool), "name", std::move(home)};
}

// Maps success to an empty string, so each table compares a single column.
std::string errorText(const base::Error& err) { return err ? err.message() : ""; }

struct ProfilesCase {
  const char* name;
  std::vector<AgentProfile> profiles;
  const char* want;
};

TEST(ValidateAgentProfilesTest, Table) {
  // Fields are trimmed before the checks. A tab-only home counts as incomplete, " w-1 " matches
  // w-1, and " p1" duplicates p1; an empty name is allowed.
  const ProfilesCase cases[] = {
      {"Valid", {profile("p1"), profile("p2")}, ""},
      {"EmptyNameAllowed", {{"p1", "w-1", "claude", "", "/h"}}, ""},
      {"NoProfiles", {}, ""},
      {"BlankID", {profile(" ")}, "worker register response contains an incomplete agent profile"},
      {"BlankWorker",
       {profile("p1", "claude", "/h", "")},
       "worker register response contains an incomplete agent profile"},
      {"BlankTool",
       {profile("p1", "")},
       "worker register response contains an incomplete agent profile"},
      {"BlankHome",
       {profile("p1", "claude", "\t")},
       "worker register response contains an incomplete agent profile"},
      {"OtherWorker",
       {profile("p1", "claude", "/h", "w-2")},
       "worker register response contains an agent profile for another worker"},
      {"WorkerIDTrimmed", {profile("p1", "claude", "/h", " w-1 ")}, ""},
      {"DuplicateAfterTrim",
       {profile("p1"), profile(" p1")},
       "worker register response contains duplicate agent profile id \"p1\""},
  };
  for (const ProfilesCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorText(workerhttp::validateAgentProfiles("w-1", c.profiles)), c.want);
  }
}

struct RequestedCase {
  const char* name;
  std::vector<std::string> ids;
  const char* want;
};

TEST(ValidateRequestedProfileIDsTest, Table) {
  // A blank ID counts as empty, but a leading blank is refused as non-canonical rather than
  // trimmed to match.
  const RequestedCase cases[] = {
      {"None", {}, ""},
      {"Distinct", {"p1", "p2"}, ""},
      {"Empty", {"p1", ""}, "agent profile refresh contains an empty profile id"},
      {"Blank", {"  "}, "agent profile refresh contains an empty profile id"},
      {"LeadingBlank", {" p1"}, "agent profile refresh contains a non-canonical profile id"},
      {"Duplicate", {"p1", "p1"}, "agent profile refresh contains duplicate profile id \"p1\""},
  };
  for (const RequestedCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorText(workerhttp::validateRequestedProfileIDs(c.ids)), c.want);
  }
}

struct SelectCase {
  const char* name;
  std::vector<AgentProfile> profiles;
  std::vector<std::string> ids;
  std::vector<std::string> wantIDs;
  const char* want;
};

TEST(SelectAgentProfilesTest, Table) {
  // With no IDs, every profile comes back in reply order; with IDs, in requested order. Any
  // unknown or repeated ID fails the whole selection, and so does a listed profile whose own ID is
  // non-canonical, even when nothing is requested.
  const SelectCase cases[] = {
      {"AllInReplyOrder", {profile("b"), profile("a")}, {}, {"b", "a"}, ""},
      {"RequestedOrder", {profile("a"), profile("b"), profile("c")}, {"c", "a"}, {"c", "a"}, ""},
      {"NothingListed", {}, {}, {}, ""},
      {"Unknown",
       {profile("a")},
       {"a", "z"},
       {},
       "agent profile refresh contains unknown profile id \"z\""},
      {"ListedNonCanonical",
       {profile(" a")},
       {},
       {},
       "agent profile refresh contains a non-canonical profile id"},
      {"RequestedTwice",
       {profile("a")},
       {"a", "a"},
       {},
       "agent profile refresh contains duplicate profile id \"a\""},
  };
  for (const SelectCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto selected = workerhttp::selectAgentProfiles(c.profiles, c.ids);
    EXPECT_EQ(selected ? "" : selected.error().message(), c.want);
    // A failed selection has no list to compare, so the row ends after the message check.
    if (!selected) continue;
    std::vector<std::string> ids;
    for (const auto& one : *selected) ids.push_back(one.ID);
    EXPECT_EQ(ids, c.wantIDs);
  }
}

struct ReportsCase {
  const char* name;
  std::vector<nlohmann::json> reports;
  const char* want;
};

TEST(ValidateAgentProfileReportsTest, Table) {
  // p2 uses codex, so each report's tool must match its own profile, not merely some profile.
  const std::vector<AgentProfile> profiles = {profile("p1"), profile("p2", "codex"), profile("p3")};
  auto report = [](const char* id, const char* tool) {
    // worker_id and home_path carry stray blanks, and OnePerProfile still passes, so matching
    // trims them.
    return nlohmann::json{{"id", id}, {"worker_id", " w-1"}, {"tool", tool}, {"home_path", "/h "}};
  };
  const std::string outside =
      "agent profile probe returned a report outside the requested profile tuples";
  // A wrong count gets its own message naming both numbers. Otherwise each report must match a
  // distinct requested profile in any order; a wrong tool, a repeat, an unknown id, a non-text id
  // or a non-object all give the same outside message.
  const ReportsCase cases[] = {
      {"OnePerProfile",
       {report("p2", "codex"), report("p1", "claude"), report("p3", "claude")},
       ""},
      {"TwoForThree",
       {report("p1", "claude"), report("p2", "codex")},
       "agent profile probe returned 2 reports for 3 profiles"},
      {"ToolDiffers",
       {report("p1", "claude"), report("p2", "claude"), report("p3", "claude")},
       outside.c_str()},
      {"SameProfileTwice",
       {report("p1", "claude"), report("p1", "claude"), report("p3", "claude")},
       outside.c_str()},
      {"UnknownID",
       {report("p1", "claude"), report("p2", "codex"), report("p9", "claude")},
       outside.c_str()},
      {"NonTextID",
       {report("p1", "claude"), report("p2", "codex"),
        nlohmann::json{{"id", 3}, {"worker_id", "w-1"}, {"tool", "claude"}, {"home_path", "/h"}}},
       outside.c_str()},
      {"NotAnObject",
       {report("p1", "claude"), report("p2", "codex"), nlohmann::json::array()},
       outside.c_str()},
  };
  for (const ReportsCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The validator takes the encoded form of the reports, not JSON values.
    auto encoded = workerhttp::encodeProbeReports(c.reports);
    EXPECT_EQ(errorText(workerhttp::validateAgentProfileReports(profiles, encoded)), c.want);
  }
}

class BuildReportsTest : public testing::Test {
 protected:
  std::string home() const { return dir_.path().string(); }
  // A fixed time with 250 ms extra; the golden report shows fetched_at in whole seconds without
  // them.
  base::Time now_ = base::Time(std::chrono::seconds(1712345678) + std::chrono::milliseconds(250));
  testsupport::TempDir dir_;
};

TEST_F(BuildReportsTest, GoldenReportWithoutProbe) {
  // Every field has blanks around it. The report trims id, worker, tool and home but keeps the
  // name as given.
  AgentProfile one{" p1 ", " w-1 ", " codex ", " Work ", " " + home() + " "};
  // With no probe and an existing home, the status is verified and auth, catalog and quota are
  // unknown. An empty catalog map gives the worker-sourced default with an empty models list.
  auto reports =
      workerhttp::buildAgentProfileReports(base::Context::Background(), {one}, {}, {}, now_);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0],
            R"({"auth_status":"unknown","fetched_at":"2024-04-05T19:34:38Z","home_path":")" +
                home() +
                R"(","id":"p1","model_catalog":{"status":"unknown","source":"worker","models":[],)"
                R"("thinking":{},"service_tier":{}},"name":" Work ","quota":{"metrics":[],)"
                R"("provider":"unknown","status":"unknown","tool":"codex"},"reason":"",)"
                R"("status":"verified","tool":"codex","worker_id":"w-1"})");
}

// A missing home makes the report an error without calling the probe. A probe result is kept only
// when its status and auth are known values; otherwise both become error and its reason is kept.
TEST_F(BuildReportsTest, StatusesFromHomeAndProbe) {
  struct Case {
    const char* name;
    std::string home;
    workercore::ProfileProbeResult probed;
    int wantCalls;
    const char* status;
    const char* auth;
    const char* reason;
  };
  const Case cases[] = {
      {"MissingHome",
       home() + "/missing",
       {"verified", "authenticated", ""},
       0,
       "error",
       "unknown",
       "profile home directory is unavailable"},
      {"ProbeKept",
       home(),
       {"verified", "unauthenticated", "why"},
       1,
       "verified",
       "unauthenticated",
       "why"},
      {"ProbeOutsideValues", home(), {"fine", "maybe", "odd"}, 1, "error", "error", "odd"},
      {"ProbeError", home(), {"error", "error", "gone"}, 1, "error", "error", "gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    // The stub checks that it gets the profile's tool and home path, and counts its calls.
    workerhttp::ProfileLoginProbe probe = [&](const base::Context&, const std::string& tool,
                                              const std::string& path) {
      ++calls;
      EXPECT_EQ(tool, "claude");
      EXPECT_EQ(path, c.home);
      return c.probed;
    };
    auto reports = workerhttp::buildAgentProfileReports(
        base::Context::Background(), {profile("p1", "claude", c.home)}, {}, probe, now_);
    ASSERT_EQ(reports.size(), 1u);
    nlohmann::json report = nlohmann::json::parse(reports[0]);
    EXPECT_EQ(calls, c.wantCalls);
    EXPECT_EQ(report["status"], c.status);
    EXPECT_EQ(report["auth_status"], c.auth);
    EXPECT_EQ(report["reason"], c.reason);
  }
}

// A catalog from the map is used for the matching tool, and its unset models list encodes as null;
// a tool without one gets the worker default. The profile with an empty id is skipped, so three
// profiles give two reports.
TEST_F(BuildReportsTest, CatalogOfToolAndIncompleteProfilesSkipped) {
  workercore::ModelCatalog catalog;
  catalog.Status = "ok";
  catalog.Source = "cli";
  auto reports = workerhttp::buildAgentProfileReports(
      base::Context::Background(),
      {profile("p1", "codex", home()), profile("", "codex", home()), profile("p2", "x", home())},
      {{"codex", catalog}}, {}, now_);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(reports[0])["model_catalog"]["status"], "ok");
  EXPECT_TRUE(nlohmann::json::parse(reports[0])["model_catalog"]["models"].is_null());
  EXPECT_EQ(nlohmann::json::parse(reports[1])["model_catalog"]["source"], "worker");
  EXPECT_EQ(nlohmann::json::parse(reports[1])["id"], "p2");
}

}  // namespace
