// The login-status probe against fake-codex and fake-claude on the search path.
#include "nativeagent/profile_probe.h"

#include <gtest/gtest.h>

#include "probe_harness.h"

namespace nativeagent {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// One row per case: the tool string given to the probe, the reply its fake gives under both status
// scenario keys, and the result expected.
struct LoginCase {
  const char* name;
  const char* tool;
  json reply;
  workercore::ProfileProbeResult want;
};

// A sign-in the CLI confirmed, a sign-out it confirmed, and an error when neither the output nor
// the exit code settles it.
const workercore::ProfileProbeResult kSignedIn = {"verified", "authenticated",
                                                  "verified by official CLI login status"};
const workercore::ProfileProbeResult kSignedOut = {
    "verified", "unauthenticated", "official CLI reports that this profile is not signed in"};
const workercore::ProfileProbeResult kUnverified = {
    "error", "error", "official CLI login status could not verify authentication"};

// A login word decides the result even on a failed exit ("NOT LOGGED IN" with exit 1), and exit 2
// with no such word is unverified.
TEST(ProfileAuthTest, Table) {
  const LoginCase cases[] = {
      {"CodexSignedIn", "codex", {{"stdout", "Logged in using ChatGPT\n"}}, kSignedIn},
      {"ClaudeSignedIn", " Claude ", {{"stdout", "{\"loggedIn\": true}"}}, kSignedIn},
      {"NotLoggedInOnAFailedExit",
       "codex",
       {{"stderr", "NOT LOGGED IN\n"}, {"exit", 1}},
       kSignedOut},
      {"LoginRequiredOnSuccess", "claude", {{"stdout", "Login required."}}, kSignedOut},
      {"FailedWithoutAWord", "codex", {{"stdout", "boom"}, {"exit", 2}}, kUnverified},
  };
  for (const LoginCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake's prefix is chosen by whether the tool contains "odex", so " Claude ", with spaces
    // and a capital, gets FAKE_CLAUDE. Both commands are on the search path in every row.
    ProbeHarness h(
        std::string(c.tool).find("odex") != std::string::npos ? "FAKE_CODEX" : "FAKE_CLAUDE",
        {{"login_status", c.reply}, {"auth_status", c.reply}},
        {{"codex", "fake-codex"}, {"claude", "fake-claude"}});
    EXPECT_EQ(ProbeProfileAuth(base::Context::Background(), c.tool, "/profiles/p1"), c.want);
    // The first log record is the fake's start, which shows the profile path reached the child as
    // CODEX_HOME for codex and as CLAUDE_CONFIG_DIR for claude.
    json start = h.run.Log().at(0);
    const char* home =
        std::string(c.tool).find("odex") != std::string::npos ? "CODEX_HOME" : "CLAUDE_CONFIG_DIR";
    EXPECT_EQ(start["env"][home], "/profiles/p1");
  }
}

TEST(ProfileAuthTest, ToolsWithoutAProbeRunNothing) {
  ProbeHarness h("FAKE_CODEX", json::object(), {{"codex", "fake-codex"}});
  EXPECT_EQ(ProbeProfileAuth(base::Context::Background(), "grok", "/p"),
            (workercore::ProfileProbeResult{
                "error", "error", "the agent does not expose a profile authentication probe"}));
  // An empty log shows that no fake was started for a tool the probe has no check for.
  EXPECT_TRUE(h.run.Log().empty());
}

TEST(ProfileAuthTest, MissingProgramAndDeadline) {
  ProbeHarness missing("FAKE_CODEX", json::object());
  // The path now points into a directory that is never created, so no codex can be found.
  missing.EmptyPath();
  EXPECT_EQ(ProbeProfileAuth(base::Context::Background(), "codex", "/p"),
            (workercore::ProfileProbeResult{"error", "error", "agent CLI is not installed"}));

  // The hang reply keeps the fake from answering, so the 300 ms deadline is what ends the probe.
  ProbeHarness hung("FAKE_CLAUDE", {{"auth_status", {{"hang", true}}}},
                    {{"claude", "fake-claude"}});
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
  EXPECT_EQ(
      ProbeProfileAuth(ctx, "claude", "/p"),
      (workercore::ProfileProbeResult{"error", "error", "authentication status probe timed out"}));
  cancel();
}

}  // namespace
}  // namespace nativeagent
