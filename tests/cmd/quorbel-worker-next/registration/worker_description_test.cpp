// What the worker tells the backend about itself at registration: runtime facts,
// advertised models and catalogues, agent homes, and the Codex command it runs.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "cmd/quorbel-worker-next/config/codex_command.h"
#include "cmd/quorbel-worker-next/registration/advertised_models.h"
#include "cmd/quorbel-worker-next/registration/agent_homes.h"
#include "cmd/quorbel-worker-next/registration/runtime_info.h"
#include "support/files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Models = std::vector<std::string>;

// With the runtime id unset, runtimeInfo builds one from the process id. The other variables are
// trimmed, and a manager version that trims to nothing leaves no key at all.
TEST(WorkerDescriptionTest, RuntimeInfo) {
  testsupport::ScopedEnv env;
  env.Set("QUORBEL_RUNTIME_ID", std::nullopt)
      .Set("QUORBEL_WORKER_MODE", " candidate ")
      .Set("QUORBEL_MANAGER_INSTANCE_ID", " mi-1 ")
      .Set("QUORBEL_MANAGER_VERSION", " ");
  cmd::RuntimeInfo info = cmd::runtimeInfo();
  // The generated id only has a fixed prefix of "go-worker-", the pid and a dash, so only that
  // prefix is checked. It is then erased so the map comparison can cover the fixed keys exactly.
  EXPECT_TRUE(info["runtime_id"].starts_with("go-worker-" + std::to_string(::getpid()) + "-"));
  info.erase("runtime_id");
  // mode, worker_mode and update_state all take the trimmed worker mode, so " candidate " becomes
  // "candidate" in each of the three.
  EXPECT_EQ(info, (cmd::RuntimeInfo{
                      {"implementation", "go"},
                      {"protocol_version", "persistent-poll-identity-v1"},
                      {"protocols",
                       "persistent-poll-identity-v1,account-reauth-v1,session-execution-v1,"
                       "session-execution-cohort-v1,session-execution-local-gate-v1,"
                       "session-execution-poll-claim-v1"},
                      {"mode", "candidate"},
                      {"worker_mode", "candidate"},
                      {"update_state", "candidate"},
                      {"quorbel_version", "0.1.224"},
                      {"manager_instance_id", "mi-1"},
                  }));
  // A set runtime id is trimmed and used unchanged, and an unset worker mode yields mode "active".
  env.Set("QUORBEL_RUNTIME_ID", " rt-1 ").Set("QUORBEL_WORKER_MODE", std::nullopt);
  info = cmd::runtimeInfo();
  EXPECT_EQ(info["runtime_id"], "rt-1");
  EXPECT_EQ(info["mode"], "active");
}

TEST(WorkerDescriptionTest, AdvertisedModels) {
  testsupport::ScopedEnv env;
  // With every model variable cleared, codex and grok still advertise a built-in default while the
  // other agents advertise empty lists.
  for (const char* name :
       {"QUORBEL_CLAUDE_MODELS", "QUORBEL_CODEX_MODELS", "QUORBEL_CODEX_MODEL",
        "QUORBEL_CURSOR_MODELS", "QUORBEL_COPILOT_MODELS", "QUORBEL_DEVIN_MODELS",
        "QUORBEL_GROK_MODELS", "QUORBEL_OPENCODE_MODELS"})
    env.Set(name, std::nullopt);
  EXPECT_EQ(cmd::advertisedModels(), (cmd::ModelLists{{"claude", {}},
                                                      {"codex", {"gpt-5.6-codex"}},
                                                      {"cursor-agent", {}},
                                                      {"copilot", {}},
                                                      {"devin", {}},
                                                      {"grok", {"grok-4.5"}},
                                                      {"opencode", {}}}));
  // The single-model variable supplies one trimmed entry. List values split on commas, trim each
  // part and drop blanks, so " a , ,b ," gives {"a","b"}.
  env.Set("QUORBEL_CODEX_MODEL", " m1 ").Set("QUORBEL_CLAUDE_MODELS", " a , ,b ,");
  cmd::ModelLists models = cmd::advertisedModels();
  EXPECT_EQ(models["codex"], Models{"m1"});
  EXPECT_EQ(models["claude"], (Models{"a", "b"}));
  // The codex list variable wins over the single-model one. A grok list that trims to nothing
  // falls back to grok's default instead of an empty list.
  env.Set("QUORBEL_CODEX_MODELS", "x,y").Set("QUORBEL_GROK_MODELS", " ");
  models = cmd::advertisedModels();
  EXPECT_EQ(models["codex"], (Models{"x", "y"}));
  EXPECT_EQ(models["grok"], Models{"grok-4.5"});
}

TEST(WorkerDescriptionTest, FallbackCatalogsAndLiveOnes) {
  cmd::ModelLists models = {{"codex", {"m1"}}, {"claude", {}}};
  // This is 1767225600750 ms since the epoch. The expected fetched_at shows whole seconds only, so
  // the trailing 750 ms is dropped.
  auto now = std::chrono::system_clock::time_point(std::chrono::milliseconds(1767225600750));
  cmd::ModelCatalogs catalogs = cmd::advertisedModelCatalogs(models, now);
  // A configured non-empty list yields a "fallback" catalog holding those models. The empty claude
  // list yields "unknown" with models null.
  EXPECT_EQ(catalogs["codex"].ToJSON(),
            R"({"status":"fallback","source":"go-worker-registration",)"
            R"("fetched_at":"2026-01-01T00:00:00Z","reason":"models configured by the Worker",)"
            R"("models":["m1"],"thinking":{},"service_tier":{}})");
  EXPECT_EQ(catalogs["claude"].ToJSON(),
            R"({"status":"unknown","source":"go-worker-registration",)"
            R"("fetched_at":"2026-01-01T00:00:00Z",)"
            R"("reason":"the agent did not expose a model catalog","models":null,)"
            R"("thinking":{},"service_tier":{}})");

  workercore::ModelCatalog failed;
  failed.Status = "error";
  failed.Models = Models{"z"};
  // A catalog with status "error" changes neither the advertised list nor the stored fallback,
  // even though it carries models.
  cmd::adoptLiveCatalog("codex", failed, models, catalogs);
  EXPECT_EQ(models["codex"], Models{"m1"});
  EXPECT_EQ(catalogs["codex"].Status, "fallback");

  workercore::ModelCatalog live;
  live.Status = "ok";
  live.Source = "codex-debug-models";
  live.Models = Models{"g1", "g2"};
  // An "ok" catalog replaces both the advertised list and the stored catalog as a whole, so later
  // comparisons see the live one.
  cmd::adoptLiveCatalog("codex", live, models, catalogs);
  EXPECT_EQ(models["codex"], (Models{"g1", "g2"}));
  EXPECT_EQ(catalogs["codex"], live);
}

TEST(WorkerDescriptionTest, AgentHomes) {
  testsupport::TempDir home;
  testsupport::ScopedEnv env;
  // With CODEX_HOME unset, codex's home is HOME/.codex. The Claude directory value is trimmed
  // before use.
  env.Set("HOME", home.path().string())
      .Set("CODEX_HOME", std::nullopt)
      .Set("CLAUDE_CONFIG_DIR", " " + (home.path() / "claude-file").string() + " ");
  fs::create_directory(home.path() / ".codex");
  testsupport::WriteFileText(home.path() / "claude-file", "");
  auto homes = cmd::activeAgentHomes();
  ASSERT_TRUE(homes);
  // Exactly two agents are reported: codex from its directory and claude from the configured path.
  ASSERT_EQ(homes->size(), 2u);
  const workercore::AgentHome& codex = homes->at("codex").at(0);
  EXPECT_EQ(codex.Path, (home.path() / ".codex").string());
  EXPECT_EQ(codex.Name, "default");
  // The .codex directory holds no other files, and the home reads as not authenticated.
  EXPECT_TRUE(codex.Default && codex.Exists && !codex.Authenticated);
  struct stat info {};
  ASSERT_EQ(::stat(codex.Path.c_str(), &info), 0);
  // Mtime is the directory's modification time in whole seconds, as stat reports it.
  EXPECT_EQ(codex.Mtime, info.st_mtim.tv_sec);
  const workercore::AgentHome& claude = homes->at("claude").at(0);
  EXPECT_EQ(claude.Path, (home.path() / "claude-file").string());
  // The claude path names a regular file rather than a directory, so it is reported as not
  // existing, with Mtime 0.
  EXPECT_FALSE(claude.Exists);
  EXPECT_EQ(claude.Mtime, 0);

  // A HOME that trims to nothing makes activeAgentHomes return an empty result, even though
  // CODEX_HOME is set.
  env.Set("HOME", "  ").Set("CODEX_HOME", "/somewhere");
  EXPECT_FALSE(cmd::activeAgentHomes());
}

TEST(WorkerDescriptionTest, CodexCommand) {
  const std::vector<std::string> fromExecutable = {"/opt/codex", "app-server", "--enable",
                                                   "code_mode_host"};
  const struct {
    const char* name;
    std::optional<std::string> json;
    std::optional<std::string> executable;
    std::vector<std::string> want;
  } cases[] = {
      {"JSONList", R"( ["codex","app-server"] )", " /opt/codex ", {"codex", "app-server"}},
      {"EmptyList", "[]", " /opt/codex ", fromExecutable},
      {"NotAList", R"({"a":1})", "/opt/codex", fromExecutable},
      {"NotJSON", "codex app-server", "/opt/codex", fromExecutable},
      {"ListOfNumbers", "[1]", "/opt/codex", fromExecutable},
      {"Neither", std::nullopt, " ", {}},
  };
  // A JSON list of strings is used as given. An empty list, a non-list, text that is not JSON, or
  // a list of numbers falls back to the trimmed executable followed by app-server flags. With
  // neither variable usable, the command is empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScopedEnv env;
    env.Set("QUORBEL_CODEX_COMMAND_JSON", c.json).Set("QUORBEL_CODEX_EXECUTABLE", c.executable);
    EXPECT_EQ(cmd::codexCommand(), c.want);
  }
}

}  // namespace
