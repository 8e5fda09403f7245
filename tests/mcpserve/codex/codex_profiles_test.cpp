// The discover_and_register_codex_profiles tool against the fake backend, with login
// folders in a temporary home and a stand-in codex on PATH.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcpserve/backend_tool_harness.h"
#include "support/files.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Signed in unless the folder has a "signed-out" file.
constexpr const char* kSignedInCodex =
    "#!/bin/sh\n"
    "if [ -e \"$CODEX_HOME/signed-out\" ]; then echo 'Not logged in'; exit 1; fi\n"
    "echo 'Logged in'\n";

// SetUp installs a codex that answers "Logged in" unless the folder has a "signed-out" file,
// points HOME at a temporary home so the default search root is that home, and sets both before
// the harness's own SetUp runs. It then adds session "s-me" for worker "w-1", the worker that the
// boundary check must find.
class CodexProfilesTest : public mcpservetest::BackendToolTest {
 protected:
  void SetUp() override {
    fs::create_directories(bin());
    fs::create_directories(home());
    testsupport::WriteScript(bin() / "codex", kSignedInCodex);
    env_.Set("PATH", bin().string() + ":/usr/bin:/bin").Set("HOME", home().string());
    BackendToolTest::SetUp();
    users().AddSession("s-me", {{"worker_id", "w-1"}});
  }
  fs::path bin() const { return dir_.path() / "bin"; }
  // Canonical, so that "search_root" and the registered "home_path" values compare equal to what
  // the tool reports.
  fs::path home() const { return fs::canonical(dir_.path()) / "home"; }
  void login(const std::string& relative, bool signedIn = true) {
    fs::create_directories(home() / relative);
    testsupport::WriteFileText(home() / relative / "auth.json", "{}");
    // The "signed-out" file makes the script print "Not logged in" and exit 1, which the probe
    // reads as not signed in.
    if (!signedIn) testsupport::WriteFileText(home() / relative / "signed-out", "");
  }
  base::Result<json> discover(json arguments) {
    return call("discover_and_register_codex_profiles", arguments);
  }
  // A refusal reports ok false, the message and zeroed counts, with no names or reason lists.
  static json refusal(const char* message) {
    return json{{"ok", false}, {"error", message}, {"added", 0}, {"existing", 0}, {"skipped", 0}};
  }

  testsupport::TempDir dir_;
};

TEST_F(CodexProfilesTest, RegistersSignedInFoldersOfTheHomeAndRefreshesThem) {
  login(".codex");
  login(".codex-work");
  login("projects/.codex_ci", /*signedIn=*/false);
  login("projects/deeper/.codex");                       // Depth 3: never looked at.
  fs::create_directories(home() / ".codex-old/.codex");  // No credentials, and not entered.
  testsupport::WriteFileText(home() / ".codex-old/.codex/auth.json", "{}");
  // Registering ".codex-work" beforehand under its home_path makes the walk count it as existing
  // rather than added; it becomes "profile-1".
  users().RegisterProfile({{"worker_id", "w-1"}, {"home_path", (home() / ".codex-work").string()}});

  auto result = discover({{"worker_id", "w-1"}});
  ASSERT_TRUE(result) << result.error().message();
  // Three candidates are found and each lands in exactly one list: ".codex" is added,
  // ".codex-work" already exists, and ".codex_ci" is skipped because the CLI says it is signed
  // out.
  EXPECT_EQ(*result,
            (json{{"ok", true},
                  {"worker_id", "w-1"},
                  {"search_root", home().string()},
                  {"added", 1},
                  {"existing", 1},
                  {"skipped", 1},
                  {"errors", 0},
                  {"added_names", {"Codex default"}},
                  {"existing_names", {"work"}},
                  {"skip_reasons",
                   {{{"name", ".codex_ci"},
                     {"reason", "official CLI reports that this profile is not signed in"}}}},
                  {"error_reasons", json::array()}}));
  std::vector<json> profiles = users().Profiles();
  ASSERT_EQ(profiles.size(), 2u);
  // The new profile takes the next id, "profile-2", and is recorded with tool "codex", the display
  // name and source "official-skill".
  EXPECT_EQ(profiles[1], (json{{"id", "profile-2"},
                               {"worker_id", "w-1"},
                               {"tool", "codex"},
                               {"name", "Codex default"},
                               {"home_path", (home() / ".codex").string()},
                               {"source", "official-skill"}}));
  // A single refresh covers both registered profiles, the newly added id first and then the
  // existing one.
  EXPECT_EQ(
      users().ProfileRefreshes(),
      (std::vector<json>{{{"worker_id", "w-1"}, {"profile_ids", {"profile-2", "profile-1"}}}}));
}

// A blank worker_id counts as missing. The search root is trimmed and normalized before it is
// checked, so " /tmp/.. " becomes "/" and is refused, and a root that does not exist gets the same
// message.
TEST_F(CodexProfilesTest, Refusals) {
  login(".codex");
  struct Case {
    const char* name;
    json arguments;
    const char* want;
  } cases[] = {
      {"NoWorker", json::object(), "worker_id is required"},
      {"BlankWorker", {{"worker_id", "  "}}, "worker_id is required"},
      {"SystemRoot",
       {{"worker_id", "w-1"}, {"search_root", "/"}},
       "search root is unavailable or is a system root"},
      {"SystemRootBehindDots",
       {{"worker_id", "w-1"}, {"search_root", " /tmp/.. "}},
       "search root is unavailable or is a system root"},
      {"MissingRoot",
       {{"worker_id", "w-1"}, {"search_root", "/no/such"}},
       "search root is unavailable or is a system root"},
      {"OtherWorker",
       {{"worker_id", "w-2"}},
       "worker_id must match the worker running this session"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // value_or turns a failed tool call into the string "tool failed", so that outcome fails the
    // comparison with the refusal object too.
    EXPECT_EQ(discover(c.arguments).value_or("tool failed"), refusal(c.want));
  }
  EXPECT_TRUE(users().Profiles().empty()) << "a refusal registers nothing";
}

TEST_F(CodexProfilesTest, TheWorkerBoundaryNeedsTheSessionListing) {
  login(".codex");
  // A failed session listing is a refusal of its own, distinct from a worker mismatch.
  script("GET", "/me/sessions", 500, json::object());
  EXPECT_EQ(discover({{"worker_id", "w-1"}}).value_or("tool failed"),
            refusal("could not verify the current worker boundary"));

  // Past 200 sessions the listing refuses, so this session is nowhere to be found.
  for (int i = 0; i < 201; ++i) users().AddSession("s-" + std::to_string(1000 + i));
  EXPECT_EQ(discover({{"worker_id", "w-1"}}).value_or("tool failed"),
            refusal("worker_id must match the worker running this session"));
  EXPECT_TRUE(users().Profiles().empty());
}

TEST_F(CodexProfilesTest, WithoutASessionTheBoundaryIsNotChecked) {
  // With no session identity the tool accepts any worker_id and never asks for the session
  // listing.
  identity_.reset();
  login(".codex");
  base::Result<json> result = discover({{"worker_id", "w-other"}});
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ((*result)["added_names"], json({"Codex default"}));
  EXPECT_TRUE(sent("/me/sessions").empty());
}

TEST_F(CodexProfilesTest, FileRootIsOneSkipAndFailuresAreEntries) {
  testsupport::WriteFileText(dir_.path() / "plain", "x");
  // A plain file as the root is still an ok result, carrying one skip entry.
  auto file = discover({{"worker_id", "w-1"}, {"search_root", (dir_.path() / "plain").string()}});
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)["ok"], true);
  EXPECT_EQ((*file)["skip_reasons"],
            json({{{"name", "plain"}, {"reason", "search root is unreadable"}}}));

  login(".codex");
  // When registration fails the result turns ok false, and the failure is listed under the
  // candidate's display name, not its path.
  script("POST", "/internal/v1/agent-profiles", 500, json::object());
  auto rejected = discover({{"worker_id", "w-1"}});
  ASSERT_TRUE(rejected);
  EXPECT_EQ((*rejected)["ok"], false);
  EXPECT_EQ(
      (*rejected)["error_reasons"],
      json({{{"name", "Codex default"}, {"reason", "profile registry rejected this candidate"}}}));
  EXPECT_TRUE(users().ProfileRefreshes().empty()) << "nothing registered, nothing refreshed";

  // When only the refresh fails the profile still counts as added, and the failure is one entry
  // named "registered profiles".
  script("POST", "/internal/v1/agent-profiles/refresh", 500, json::object());
  auto unrefreshed = discover({{"worker_id", "w-1"}});
  ASSERT_TRUE(unrefreshed);
  EXPECT_EQ((*unrefreshed)["added"], 1);
  EXPECT_EQ((*unrefreshed)["error_reasons"],
            json({{{"name", "registered profiles"},
                   {"reason", "source refresh request could not be queued"}}}));
}

}  // namespace
