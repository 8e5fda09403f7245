// Where `mcp-serve` finds its configuration, and how the file and the environment combine.
#include "cmd/quorbel-worker-next/config/mcp_config.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Creates any missing parent folders first, so tests can write straight into nested paths such as
// HOME/.quorbel/config.json. The binary stream writes the bytes unchanged, which the exact 1 MiB
// size check depends on.
void writeFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

class MCPConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    // HOME points at a fresh temporary folder and the four QUORBEL_ variables are unset, so each
    // test starts from the default location and values whatever the caller's environment holds.
    env_.Set("HOME", home_.path().string())
        .Set("QUORBEL_HOME", std::nullopt)
        .Set("QUORBEL_PROFILE", std::nullopt)
        .Set("QUORBEL_API_URL", std::nullopt)
        .Set("QUORBEL_TOKEN", std::nullopt);
  }
  testsupport::TempDir home_;
  testsupport::ScopedEnv env_;
};

TEST_F(MCPConfigTest, Directory) {
  // A non-empty QUORBEL_HOME is returned exactly, spaces included, and wins over the profile.
  // Otherwise the profile is trimmed, and unless it is blank or "prod" it becomes a suffix: "
  // staging " gives HOME/.quorbel-staging.
  struct Case {
    const char* name;
    std::optional<std::string> quorbelHome;
    std::optional<std::string> profile;
    std::string want;
  } cases[] = {
      {"QuorbelHomeExactly", " /opt/q ", "staging", " /opt/q "},
      {"EmptyQuorbelHomeIgnored", "", std::nullopt, home_.path().string() + "/.quorbel"},
      {"ProfileFolder", std::nullopt, " staging ", home_.path().string() + "/.quorbel-staging"},
      {"ProdProfile", std::nullopt, "prod", home_.path().string() + "/.quorbel"},
      {"BlankProfile", std::nullopt, "  ", home_.path().string() + "/.quorbel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScopedEnv env;
    env.Set("QUORBEL_HOME", c.quorbelHome).Set("QUORBEL_PROFILE", c.profile);
    auto dir = cmd::mcpConfigDirectory();
    ASSERT_TRUE(dir) << dir.error().message();
    EXPECT_EQ(*dir, c.want);
  }
}

TEST_F(MCPConfigTest, FileRules) {
  fs::path dir = home_.path() / "files";
  std::string prefix = R"({"api_url":"http://h","token":")";
  // The x run is sized so the whole document is exactly 1 << 20 = 1,048,576 bytes: the prefix, the
  // run, and the closing quote and brace that the 2 accounts for. over.json adds one space to go a
  // byte past it.
  std::string exact = prefix + std::string((1 << 20) - prefix.size() - 2, 'x') + "\"}";
  ASSERT_EQ(exact.size(), 1u << 20);
  writeFile(dir / "exact.json", exact);
  writeFile(dir / "over.json", exact + " ");
  // The link targets the valid in-limit file, so its rejection comes from being a link, not from
  // what it points to.
  fs::create_symlink(dir / "exact.json", dir / "link.json");
  fs::create_directory(dir / "folder.json");

  auto read = cmd::readMCPConfigFile((dir / "exact.json").string());
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->size(), 1u << 20);
  struct Case {
    const char* name;
    const char* file;
    std::string want;
  } cases[] = {
      {"OneByteOver", "over.json", "MCP config exceeds 1 MiB"},
      {"SymbolicLink", "link.json", "MCP config must be a regular file"},
      {"Folder", "folder.json", "MCP config must be a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto failed = cmd::readMCPConfigFile((dir / c.file).string());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), c.want);
  }
}

TEST_F(MCPConfigTest, FileAndEnvironmentCombine) {
  fs::path config = home_.path() / ".quorbel" / "config.json";
  // Nothing is written yet, so the config file is absent; loading succeeds with the production URL
  // and an empty token.
  auto missing = cmd::loadMCPConfig();
  ASSERT_TRUE(missing) << "a missing file is no failure";
  EXPECT_EQ(missing->APIURL, cmd::kProductionBackendURL);
  EXPECT_EQ(missing->Token, "");

  writeFile(config, R"({"api_url":"  https://api.example.com//  ","token":"tok","other":1})");
  auto fromFile = cmd::loadMCPConfig();
  ASSERT_TRUE(fromFile) << fromFile.error().message();
  EXPECT_EQ(fromFile->APIURL, "https://api.example.com");
  EXPECT_EQ(fromFile->Token, "tok");

  // Environment values win over the file: QUORBEL_API_URL is trimmed and loses its trailing slash,
  // while a QUORBEL_TOKEN of two spaces replaces "tok" untrimmed.
  env_.Set("QUORBEL_API_URL", " http://127.0.0.1:9/ ").Set("QUORBEL_TOKEN", "  ");
  auto overridden = cmd::loadMCPConfig();
  ASSERT_TRUE(overridden);
  EXPECT_EQ(overridden->APIURL, "http://127.0.0.1:9");
  EXPECT_EQ(overridden->Token, "  ") << "the token is taken exactly as set";

  // An empty api_url in both the file and QUORBEL_API_URL falls back by profile, "dev" giving the
  // development URL. QUORBEL_HOME keeps the folder at .quorbel, where "dev" alone would look in
  // .quorbel-dev.
  writeFile(config, R"({"api_url":""})");
  env_.Set("QUORBEL_API_URL", "")
      .Set("QUORBEL_PROFILE", "dev")
      .Set("QUORBEL_HOME", config.parent_path().string());
  auto dev = cmd::loadMCPConfig();
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->APIURL, cmd::kDevelopmentBackendURL);

  // A member of the wrong type and a truncated document both fail rather than falling back to
  // defaults; decode failures carry the "decode MCP config: " prefix.
  writeFile(config, R"({"token": 7})");
  auto wrongType = cmd::loadMCPConfig();
  ASSERT_FALSE(wrongType);
  EXPECT_TRUE(wrongType.error().message().starts_with("decode MCP config: "))
      << wrongType.error().message();
  writeFile(config, "{");
  EXPECT_FALSE(cmd::loadMCPConfig());
}

}  // namespace
