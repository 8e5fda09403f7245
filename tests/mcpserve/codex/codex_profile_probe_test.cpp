// `codex login status` per login folder, against a stand-in codex on PATH that answers
// from files in the folder it is pointed at.
#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/concurrency/context.h"
#include "mcpserve/codex/codex_profile_probe.h"
#include "support/files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Prints the folder's "out" file on standard output and its "err" file on standard error,
// and exits with the code in its "code" file; sleeps first when the folder has a "hang"
// file. Notes the OpenAI key it was given in "seen".
constexpr const char* kScriptedCodex =
    "#!/bin/sh\n"
    "[ \"$1 $2\" = \"login status\" ] || exit 9\n"
    "[ -e \"$CODEX_HOME/hang\" ] && exec sleep 60\n"
    "cat \"$CODEX_HOME/out\"\n"
    "cat \"$CODEX_HOME/err\" >&2\n"
    "echo \"${OPENAI_API_KEY:-no key} $CODEX_HOME\" > \"$CODEX_HOME/seen\"\n"
    "exit \"$(cat \"$CODEX_HOME/code\")\"\n";

// SetUp puts the scripted codex first on PATH and sets OPENAI_API_KEY, so each probe runs that
// script and a test can tell whether the key reached it.
class CodexProfileProbeTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin());
    testsupport::WriteScript(bin() / "codex", kScriptedCodex);
    env_.Set("PATH", bin().string() + ":/usr/bin:/bin").Set("OPENAI_API_KEY", "sk-x");
  }
  fs::path bin() const { return dir_.path() / "bin"; }
  // Writes the "out", "err" and "code" files that the script reads through CODEX_HOME, and returns
  // the folder for the probe to point at.
  std::string folder(const std::string& name, const std::string& out, int code,
                     const std::string& err = "") {
    fs::path path = dir_.path() / name;
    fs::create_directories(path);
    testsupport::WriteFileText(path / "out", out);
    testsupport::WriteFileText(path / "err", err);
    testsupport::WriteFileText(path / "code", std::to_string(code));
    return path.string();
  }

  testsupport::ScopedEnv env_;
  testsupport::TempDir dir_;
};

// Exit 0 means authenticated unless a "not logged in", "not signed in" or "unauthenticated" phrase
// appears on either stream, matched ignoring case. "Login required" counts only together with a
// failing exit, and any other failing exit (code 2 here) gives the "error" result.
TEST_F(CodexProfileProbeTest, StatusFromExitAndPhrases) {
  const mcpserve::codexProfileProbe authenticated{"authenticated",
                                                  "verified by official CLI login status"};
  const mcpserve::codexProfileProbe unauthenticated{
      "unauthenticated", "official CLI reports that this profile is not signed in"};
  const mcpserve::codexProfileProbe unverified{
      "error", "official CLI login status could not verify authentication"};
  struct Case {
    const char* name;
    const char* out;
    const char* err;
    int code;
    mcpserve::codexProfileProbe want;
  } cases[] = {
      {"LoggedIn", "Logged in using ChatGPT\n", "", 0, authenticated},
      {"LoginRequiredWithSuccessCounts", "LOGIN REQUIRED soon\n", "", 0, authenticated},
      {"NotLoggedIn", "Not logged in\n", "", 1, unauthenticated},
      {"NotLoggedOnStandardError", "", "Error: NOT LOGGED IN\n", 1, unauthenticated},
      {"NotSignedDespiteSuccess", "You are Not Signed in\n", "", 0, unauthenticated},
      {"UnauthenticatedOnStandardErrorDespiteSuccess", "ok\n", "Unauthenticated\n", 0,
       unauthenticated},
      {"LoginRequiredWithFailure", "Login Required\n", "", 1, unauthenticated},
      {"OtherFailure", "boom\n", "", 2, unverified},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder, named after the case, so the files of one case never leak
    // into another.
    EXPECT_EQ(mcpserve::probeCodexProfile(base::Context::Background(),
                                          folder(c.name, c.out, c.code, c.err)),
              c.want);
  }
}

TEST_F(CodexProfileProbeTest, KeysWithheldAndCodexHomeSet) {
  std::string home = folder("keys", "fine\n", 0);
  EXPECT_EQ(mcpserve::probeCodexProfile(base::Context::Background(), home).Status, "authenticated");
  // "no key" shows that OPENAI_API_KEY, set in SetUp, was kept from the child, and that the
  // child's CODEX_HOME was exactly the probed folder.
  EXPECT_EQ(testsupport::ReadFileText(fs::path(home) / "seen"), "no key " + home + "\n");
  // With an inherited CODEX_HOME and a second provider key in place, the scoped environment must
  // drop both keys and the old CODEX_HOME, and end with the profile's own CODEX_HOME.
  env_.Set("CODEX_HOME", "/elsewhere").Set("ANTHROPIC_API_KEY", "a");
  std::vector<std::string> environment = mcpserve::profileScopedEnvironment("/h/.codex");
  EXPECT_EQ(environment.back(), "CODEX_HOME=/h/.codex");
  for (const std::string& entry : environment) {
    EXPECT_FALSE(entry.starts_with("OPENAI_API_KEY=")) << entry;
    EXPECT_FALSE(entry.starts_with("ANTHROPIC_API_KEY=")) << entry;
    EXPECT_NE(entry, "CODEX_HOME=/elsewhere");
  }
}

TEST_F(CodexProfileProbeTest, MissingCodexAndDeadline) {
  std::string hung = folder("hung", "", 0);
  // The "hang" file makes the script exec a 60-second sleep, so only the 300 ms deadline can end
  // the probe.
  testsupport::WriteFileText(fs::path(hung) / "hang", "");
  auto [ctx, cancel] =
      base::Scoped(base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300)));
  EXPECT_EQ(mcpserve::probeCodexProfile(ctx, hung),
            (mcpserve::codexProfileProbe{"error", "authentication status probe timed out"}));

  // A PATH naming only a folder that does not exist leaves no codex to run, which the probe
  // reports as not installed.
  env_.Set("PATH", (dir_.path() / "empty").string());
  EXPECT_EQ(mcpserve::probeCodexProfile(base::Context::Background(), hung),
            (mcpserve::codexProfileProbe{"error", "Codex CLI is not installed"}));
}

}  // namespace
