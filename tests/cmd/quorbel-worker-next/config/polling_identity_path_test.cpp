// State-file names and the choice of the polling identity file, with the takeover of
// the deployed runtime's identity.
#include "cmd/quorbel-worker-next/config/polling_identity_path.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "cmd/quorbel-worker-next/config/state_paths.h"
#include "support/files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "workerhttp/identity/polling_identity.h"

namespace {

namespace fs = std::filesystem;
using testsupport::WriteFileText;

class StatePathsTest : public testing::Test {
 protected:
  void SetUp() override {
    // The state directory is given with surrounding spaces and a trailing slash, yet every
    // expected path is built by inDir on the bare temporary path, so these tests also check that
    // the directory is trimmed and its slash dropped.
    env_.Set("QUORBEL_MANAGER_STATE_DIR", " " + dir_.path().string() + "/ ")
        .Set("QUORBEL_WORKER_MODE", std::nullopt);
  }
  std::string inDir(const std::string& name) const { return (dir_.path() / name).string(); }

  testsupport::TempDir dir_;
  testsupport::ScopedEnv env_;
};

TEST_F(StatePathsTest, NamesCarryTheDigestOfKeyAndScope) {
  // A name is the kind prefix, a hex tag and ".json". The key "worker" with an empty scope is the
  // identity name the takeover cases expect as their target.
  EXPECT_EQ(cmd::workerStatePath("worker", "", "poll-identity"),
            inDir("poll-identity-6dbe6dd8aa33b0403d086d84.json"));
  EXPECT_EQ(cmd::workerStatePath(" worker\n", "go-worker-100-1", "journal"),
            inDir("journal-ea3a10abbd01ba6344e8d212.json"));
  // An empty and a one-space third argument give the same name, while "h-1" gives another, so only
  // a non-blank value changes it.
  EXPECT_EQ(cmd::pollingCredentialPath("worker", "go-worker-100-1", ""),
            inDir("poll-credential-c6bc3e39dfb61c8fc4b1d6a7.json"));
  EXPECT_EQ(cmd::pollingCredentialPath("worker", "go-worker-100-1", " "),
            inDir("poll-credential-c6bc3e39dfb61c8fc4b1d6a7.json"));
  EXPECT_NE(cmd::pollingCredentialPath("worker", "go-worker-100-1", "h-1"),
            inDir("poll-credential-c6bc3e39dfb61c8fc4b1d6a7.json"));
}

TEST_F(StatePathsTest, NoStateDirectoryKeepsNoFile) {
  // A directory of only spaces counts as none: both builders return empty strings, and
  // pollingIdentityPath succeeds with an empty path; value_or("x") would show "x" on failure.
  env_.Set("QUORBEL_MANAGER_STATE_DIR", " ");
  EXPECT_EQ(cmd::workerStatePath("worker", "", "poll-identity"), "");
  EXPECT_EQ(cmd::pollingCredentialPath("worker", "rt", "h"), "");
  EXPECT_EQ(cmd::pollingIdentityPath("worker", "rt").value_or("x"), "");
}

TEST_F(StatePathsTest, IdentityTakeover) {
  const std::string target = inDir("poll-identity-6dbe6dd8aa33b0403d086d84.json");
  // The deployed runtime's identity file, which a takeover copies onto the target when state.json
  // names rt-old as the active runtime.
  const std::string deployed = cmd::workerStatePath("worker", "rt-old", "poll-identity");
  // The cases pin these rules. Without state.json, active mode takes the target as it is and
  // candidate mode fails. A foreign worker_key or unparseable state fails. With no active runtime,
  // the target stands unless the mode is candidate or an active worker is named. A state naming
  // this process's own runtime needs no copy. Another runtime's identity is copied if present and
  // fails if absent. Unknown state members are ignored.
  const struct {
    const char* name;
    std::optional<std::string> state;  // state.json; nullopt: none.
    bool deployedExists = false;
    bool candidate = false;
    std::string wantFailure{};  // Empty: the target is the result.
    bool wantCopied = false;
  } cases[] = {
      {"NoStateFile", std::nullopt},
      {"NoStateFileCandidate", std::nullopt, false, true, "read Manager identity source: open "},
      {"OtherWorkerKey", R"({"worker_key":"other","active_runtime_id":"rt-old"})", true, false,
       "Manager identity source does not match Worker scope"},
      {"NotJSON", "{", true, false, "Manager identity source does not match Worker scope"},
      {"NoActiveRuntime", R"({"worker_key":"worker"})"},
      {"NoActiveRuntimeCandidate", R"({"worker_key":"worker"})", false, true,
       "deployed polling identity source is missing"},
      {"NoActiveRuntimeButAWorker", R"({"worker_key":"worker","active_worker_id":"w-1"})", false,
       false, "deployed polling identity source is missing"},
      {"OwnRuntimeWithoutIdentity", R"({"worker_key":"worker","active_runtime_id":"rt-me"})"},
      {"OtherRuntimeWithoutIdentity", R"({"worker_key":"worker","active_runtime_id":"rt-old"})",
       false, false, "read deployed polling identity: "},
      {"DeployedIdentityCopied",
       R"({"worker_key":"worker","active_runtime_id":"rt-old","extra":1})", true, false, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All three files are removed first, so nothing left by an earlier case decides this one.
    fs::remove(target);
    fs::remove(inDir("state.json"));
    fs::remove(deployed);
    if (c.state) WriteFileText(inDir("state.json"), *c.state);
    if (c.deployedExists) {
      ASSERT_TRUE(workerhttp::loadOrCreateIdentity(deployed, false));
    }
    env_.Set("QUORBEL_WORKER_MODE", c.candidate ? "candidate" : "active");
    // The key is passed padded with spaces, yet the result is the target named for plain "worker".
    // rt-me is this process's own runtime.
    auto path = cmd::pollingIdentityPath(" worker ", "rt-me");
    if (!c.wantFailure.empty()) {
      ASSERT_FALSE(path);
      EXPECT_TRUE(path.error().message().starts_with(c.wantFailure)) << path.error().message();
      // A failed takeover leaves no target file behind.
      EXPECT_FALSE(fs::exists(target));
      continue;
    }
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(*path, target);
    EXPECT_EQ(fs::exists(target), c.wantCopied);
    if (c.wantCopied) {
      // A takeover copies the deployed identity byte for byte.
      EXPECT_EQ(testsupport::ReadFileText(target), testsupport::ReadFileText(deployed));
    }
  }
}

TEST_F(StatePathsTest, AnExistingIdentityIsKeptWhateverTheManagerSays) {
  // An identity already at the target is returned and left unchanged, even in candidate mode with
  // a state naming another worker key, a combination that fails in the takeover cases.
  const std::string target = cmd::workerStatePath("worker", "", "poll-identity");
  ASSERT_TRUE(workerhttp::loadOrCreateIdentity(target, false));
  std::optional<std::string> before = testsupport::ReadFileText(target);
  env_.Set("QUORBEL_WORKER_MODE", "candidate");
  WriteFileText(inDir("state.json"), R"({"worker_key":"other"})");
  EXPECT_EQ(cmd::pollingIdentityPath("worker", "rt-me").value_or(""), target);
  EXPECT_EQ(testsupport::ReadFileText(target), before);
}

}  // namespace
