// The project settings file: where it lies, what a read adds, and what a strict write keeps.
#include "mcpserve/runtime/project_settings.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/system/hash.h"
#include "support/files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using mcpserve::ProjectLocal;
using nlohmann::json;

// The workspace key is the first 16 hex digits of the SHA-256 of the work directory. The rows and
// the file fixture rebuild expected paths with it.
std::string keyOf(const std::string& workDir) { return base::SHA256Hex(workDir).substr(0, 16); }

// Each row sets up one case of the location rules. A nullptr leaves that variable unset rather
// than empty.
struct LocationCase {
  const char* name;
  const char* dataHome;  // nullptr: unset.
  const char* xdgDataHome;
  const char* home;
  const char* profile;
  ProjectLocal local;
  std::string want;  // "K" stands for the workspace key of /w.
};

class ProjectSettingsLocationTest : public testing::TestWithParam<LocationCase> {};

TEST_P(ProjectSettingsLocationTest, Path) {
  const LocationCase& c = GetParam();
  testsupport::ScopedEnv env;
  // Maps a nullptr column to unsetting the variable, so absent and blank values can be tested
  // apart.
  auto optional = [](const char* value) {
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  env.Set("QUORBEL_DATA_HOME", optional(c.dataHome))
      .Set("XDG_DATA_HOME", optional(c.xdgDataHome))
      .Set("HOME", optional(c.home))
      .Set("QUORBEL_PROFILE", optional(c.profile));
  std::string want = c.want;
  // Only the first K is replaced, which suffices because each row holds at most one.
  if (auto at = want.find('K'); at != std::string::npos) want.replace(at, 1, keyOf("/w"));
  EXPECT_EQ(mcpserve::projectSettingsPath("/w", c.local), want);
}

// The rows show the precedence. A project-local file goes in the work directory and ignores every
// variable. QUORBEL_DATA_HOME is trimmed and used without a quorbel folder, ahead of
// XDG_DATA_HOME. XDG_DATA_HOME gains a quorbel folder. A blank XDG value falls through to
// HOME/.local/share. With no home the path stays relative. The profile is trimmed and defaults to
// prod.
const LocationCase kLocationCases[] = {
    {"ProjectLocal", "/d", nullptr, "/h", nullptr, ProjectLocal::Yes, "/w/.quorbel/settings.json"},
    {"DataHomeUsedAsGiven", " /d ", "/x", "/h", nullptr, ProjectLocal::No,
     "/d/prod/workspaces/workspace-K/settings.json"},
    {"XDGDataHome", nullptr, "/x", "/h", nullptr, ProjectLocal::No,
     "/x/quorbel/prod/workspaces/workspace-K/settings.json"},
    {"Home", nullptr, " ", "/h", nullptr, ProjectLocal::No,
     "/h/.local/share/quorbel/prod/workspaces/workspace-K/settings.json"},
    {"NoHomeIsRelative", nullptr, nullptr, nullptr, nullptr, ProjectLocal::No,
     ".local/share/quorbel/prod/workspaces/workspace-K/settings.json"},
    {"Profile", "/d", nullptr, "/h", " dev ", ProjectLocal::No,
     "/d/dev/workspaces/workspace-K/settings.json"},
};

// Each instance is named after its row, so a failure names the rule that broke.
INSTANTIATE_TEST_SUITE_P(Table, ProjectSettingsLocationTest, testing::ValuesIn(kLocationCases),
                         [](const auto& row) { return std::string(row.param.name); });

// QUORBEL_DATA_HOME points at a temporary folder, so settingsFile can rebuild the exact prod path
// with the same key rule.
class ProjectSettingsFileTest : public testing::Test {
 protected:
  void SetUp() override { env_.Set("QUORBEL_DATA_HOME", data_.path().string()); }
  std::string workDir() const { return work_.path().string(); }
  fs::path settingsFile() const {
    return data_.path() / "prod" / "workspaces" / ("workspace-" + keyOf(workDir())) /
           "settings.json";
  }
  void put(const std::string& text) const {
    fs::create_directories(settingsFile().parent_path());
    testsupport::WriteFileText(settingsFile(), text);
  }
  // Writes go through the data-home location, never the project-local one.
  base::Result<json> write(std::string_view key, const std::vector<std::string>& values) const {
    return mcpserve::writeProjectSettingStrict(workDir(), key, values, ProjectLocal::No);
  }

  testsupport::ScopedEnv env_;
  testsupport::TempDir data_;
  testsupport::TempDir work_;
};

// A missing file reads as both lists empty, and reading must not create the folder it would live
// in.
TEST_F(ProjectSettingsFileTest, MissingFileReadsAsEmptyLists) {
  auto settings = mcpserve::readProjectSettings(workDir(), ProjectLocal::No);
  ASSERT_TRUE(settings) << settings.error().message();
  EXPECT_EQ(*settings, json({{"apis", json::array()}, {"skills", json::array()}}));
  EXPECT_FALSE(fs::exists(settingsFile().parent_path())) << "a read makes no folder";
}

// A read fills in lists that are absent but leaves an explicit null as null. Unknown keys such as
// theme pass through.
TEST_F(ProjectSettingsFileTest, ReadKeepsOtherKeysAndNulls) {
  put(R"({"theme": "dark", "apis": null})");
  auto settings = mcpserve::readProjectSettings(workDir(), ProjectLocal::No);
  ASSERT_TRUE(settings) << settings.error().message();
  EXPECT_EQ(*settings, json({{"apis", nullptr}, {"skills", json::array()}, {"theme", "dark"}}));
}

TEST_F(ProjectSettingsFileTest, StrictWriteKeepsOtherKeysInByteOrder) {
  put(R"({"theme": {"a&b": 1}})");
  auto written = write("skills", {"s"});
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(*written, json({{"apis", json::array()}, {"skills", {"s"}}, {"theme", {{"a&b", 1}}}}));
  EXPECT_EQ(testsupport::ReadFileText(settingsFile()),
            "{\n  \"apis\": [],\n  \"skills\": [\n    \"s\"\n  ],\n  \"theme\": {\n    "
            "\"a\\u0026b\": 1\n  }\n}\n");
  EXPECT_EQ(testsupport::ModeOf(settingsFile()), 0600u);
}

// Each case starts from a file whose apis list is non-empty, so an empty write visibly clears it.
// Duplicates collapse to the first occurrence, including repeated empty strings, and nothing is
// trimmed. A fresh read must equal what the write returned.
TEST_F(ProjectSettingsFileTest, StrictWriteValues) {
  struct Case {
    const char* name;
    std::vector<std::string> values;
    json want;
  } cases[] = {
      {"DuplicatesRemovedFirstKept", {"a", "b", "a"}, {"a", "b"}},
      {"EmptyListClears", {}, json::array()},
      {"NothingTrimmedEmptyKept", {" a", "a", "", ""}, {" a", "a", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(R"({"apis": ["old"]})");
    auto written = write("apis", c.values);
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ((*written)["apis"], c.want);
    auto reread = mcpserve::readProjectSettings(workDir(), ProjectLocal::No);
    ASSERT_TRUE(reread) << reread.error().message();
    EXPECT_EQ(*reread, *written);
  }
}

// Text that is not JSON, a top-level array and a top-level null all fail with a parse error. The
// existing file is not overwritten.
TEST_F(ProjectSettingsFileTest, UnreadableFileIsNotReplaced) {
  for (const char* text : {"not json", "[1]", "null"}) {
    SCOPED_TRACE(text);
    put(text);
    auto written = write("apis", {"a"});
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().message().starts_with("parse JSON config " +
                                                      settingsFile().string() + ": "))
        << written.error().message();
    EXPECT_EQ(testsupport::ReadFileText(settingsFile()), text);
  }
}

// A project-local write goes to .quorbel in the work directory, which is created with mode 0700.
// Nothing appears in the data home.
TEST_F(ProjectSettingsFileTest, ProjectLocalFileInTheWorkDirectory) {
  auto written = mcpserve::writeProjectSettingStrict(workDir(), "skills", {"x"}, ProjectLocal::Yes);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(testsupport::ReadFileText(work_.path() / ".quorbel" / "settings.json"),
            "{\n  \"apis\": [],\n  \"skills\": [\n    \"x\"\n  ]\n}\n");
  EXPECT_EQ(testsupport::ModeOf(work_.path() / ".quorbel"), 0700u);
  EXPECT_FALSE(fs::exists(settingsFile()));
}

// A folder link inside the data home, on the way to the settings file, makes the write fail with
// the link's path. Nothing is written through it, so the folder it names stays empty.
TEST_F(ProjectSettingsFileTest, LinkOnTheWayRefused) {
  fs::create_directories(data_.path() / "elsewhere");
  fs::create_directory_symlink(data_.path() / "elsewhere", data_.path() / "prod");
  auto written = write("apis", {"a"});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(),
            "refusing to traverse symlink in path: " + (data_.path() / "prod").string());
  EXPECT_TRUE(testsupport::DirEntries(data_.path() / "elsewhere").empty());
}

}  // namespace
