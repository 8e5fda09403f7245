// The guarded JSON, text and TOML readers and writers: what an existing file must hold
// before it is replaced, and the exact bytes written.
#include "mcpserve/files/guarded_files.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Each test works in a fresh temporary folder; at builds the absolute path of a name below it, and
// put writes a file there directly, bypassing the guarded writers.
class GuardedFilesTest : public testing::Test {
 protected:
  const fs::path& root() const { return temp_.path(); }
  std::string at(const std::string& relative) const { return (root() / relative).string(); }
  void put(const std::string& relative, const std::string& text) const {
    testsupport::WriteFileText(root() / relative, text);
  }

 private:
  testsupport::TempDir temp_;
};

TEST_F(GuardedFilesTest, JSONWrittenIndentedEscapedPrivateWithAFinalLineFeed) {
  json value{{"b", json::array({1, "<&>"})}, {"a", json::object()}};
  // The parent "dir" does not exist beforehand, so the writer makes it.
  ASSERT_FALSE(mcpserve::writeJSONFile(at("dir/config.json"), value));
  EXPECT_EQ(testsupport::ReadFileText(root() / "dir/config.json"),
            "{\n  \"a\": {},\n  \"b\": [\n    1,\n    \"\\u003c\\u0026\\u003e\"\n  ]\n}\n");
  // The file is written with mode 0600.
  EXPECT_EQ(testsupport::ModeOf(root() / "dir/config.json"), 0600u);
  auto read = mcpserve::readJSONObject(at("dir/config.json"));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, value);
}

// A missing file reads as an empty object, and reading makes no folders on the way.
TEST_F(GuardedFilesTest, MissingJSONReadsAsAnEmptyObjectAndMakesNothing) {
  auto read = mcpserve::readJSONObject(at("gone/config.json"));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, json::object());
  EXPECT_FALSE(fs::exists(root() / "gone"));
}

struct BlockedJSONCase {
  const char* name;
  const char* content;
  // Empty means only the prefix is checked, because the parser's own wording follows it.
  const char* want;  // After "parse JSON config <path>: ".
};

// Each existing content blocks the write: null, an array, a string, truncated JSON, and two values
// where only one may stand.
constexpr BlockedJSONCase kBlockedJSONCases[] = {
    {"Null", "null", "root must be an object"},
    {"List", "[1]", "want an object, got array"},
    {"Text", "\"x\"", "want an object, got string"},
    {"Broken", "{\"a\":", ""},
    {"TwoValues", "{} {}", ""},
};

class BlockedJSONTest : public GuardedFilesTest,
                        public testing::WithParamInterface<BlockedJSONCase> {};

TEST_P(BlockedJSONTest, ExistingFileThatIsNoObjectBlocksTheWrite) {
  const BlockedJSONCase& c = GetParam();
  put("config.json", c.content);
  base::Error err = mcpserve::writeJSONFile(at("config.json"), json{{"a", 1}});
  std::string prefix = "parse JSON config " + at("config.json") + ": ";
  ASSERT_EQ(err.message().substr(0, prefix.size()), prefix);
  if (*c.want != '\0') {
    EXPECT_EQ(err.message(), prefix + c.want);
  }
  // A blocked write leaves the file's bytes exactly as they were.
  EXPECT_EQ(testsupport::ReadFileText(root() / "config.json"), c.content);
}

INSTANTIATE_TEST_SUITE_P(Table, BlockedJSONTest, testing::ValuesIn(kBlockedJSONCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(GuardedFilesTest, JSONThroughALinkIsRefusedUnchanged) {
  put("real.json", "{}");
  fs::create_symlink(root() / "real.json", root() / "config.json");
  // The message names the link itself, not the file it points to.
  EXPECT_EQ(mcpserve::readJSONObject(at("config.json")).error().message(),
            "refusing to read through symlink: " + at("config.json"));
}

// A write happens only when the existing file, if any, is valid UTF-8 and the new text is too;
// otherwise it fails with the same message and nothing is written.
TEST_F(GuardedFilesTest, TextReplacedOnlyOverValidUTF8WithValidUTF8) {
  put("ok.md", "caf\xc3\xa9");
  ASSERT_FALSE(mcpserve::writeTextFile(at("ok.md"), "new \xe2\x9c\x93"));
  EXPECT_EQ(testsupport::ReadFileText(root() / "ok.md"), "new \xe2\x9c\x93");
  EXPECT_EQ(testsupport::ModeOf(root() / "ok.md"), 0600u);

  put("bad.md", "bad \xff");
  EXPECT_EQ(mcpserve::validateExistingText(at("bad.md")).message(),
            "parse text artifact " + at("bad.md") + ": invalid UTF-8");
  EXPECT_EQ(mcpserve::writeTextFile(at("bad.md"), "fine").message(),
            "parse text artifact " + at("bad.md") + ": invalid UTF-8");
  EXPECT_EQ(testsupport::ReadFileText(root() / "bad.md"), "bad \xff");

  // The new text ends in the middle of a three-byte character, so no file is created; a file that
  // does not exist, even under a missing folder, passes validation.
  EXPECT_EQ(mcpserve::writeTextFile(at("new.md"), "cut \xe2\x9c").message(),
            "parse text artifact " + at("new.md") + ": invalid UTF-8");
  EXPECT_FALSE(fs::exists(root() / "new.md"));
  EXPECT_FALSE(mcpserve::validateExistingText(at("gone/none.md")));
}

TEST_F(GuardedFilesTest, TOMLReturnedAsWrittenOnceItParses) {
  const std::string text = "# kept\n[mcp_servers.x]\ncommand = \"y\"  # also kept\n";
  put("config.toml", text);
  // The text comes back byte for byte, with its comments, once it parses; a missing file gives "".
  EXPECT_EQ(mcpserve::readTOMLForWrite(at("config.toml")), text);
  EXPECT_EQ(mcpserve::readTOMLForWrite(at("gone/config.toml")), "");

  put("bad.toml", "[table\nkey = 1\n");
  auto bad = mcpserve::readTOMLForWrite(at("bad.toml"));
  ASSERT_FALSE(bad);
  std::string prefix = "parse TOML config " + at("bad.toml") + ": ";
  EXPECT_EQ(bad.error().message().substr(0, prefix.size()), prefix);
  // A parse failure keeps the prefix and names the line and column.
  EXPECT_NE(bad.error().message().find("(line 1, column"), std::string::npos)
      << bad.error().message();
}

TEST_F(GuardedFilesTest, AnOversizedFileIsAReadFailure) {
  put("big.json", "");
  // resize_file makes a file one byte over kGuardedFileLimit without writing its content, which is
  // enough for the read to fail.
  fs::resize_file(root() / "big.json", mcpserve::kGuardedFileLimit + 1);
  EXPECT_EQ(mcpserve::readJSONObject(at("big.json")).error().message(),
            "read JSON config " + at("big.json") + ": read limit exceeded");
}

}  // namespace
