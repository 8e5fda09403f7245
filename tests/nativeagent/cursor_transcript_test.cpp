/*
 * Tests that cursorTranscriptOutput returns the assistant text written after the last user record
 * of a JSONL transcript under a root folder, and an empty string for any path it refuses or any
 * file it cannot use. The fixture owns a temporary directory that serves as that root. root()
 * hands the directory to the code under test as a callback, write() creates transcript files
 * inside it, and output() runs the reader on one of them. cursorTranscriptPathAllowed is also
 * checked on its own for its extension, dot-dot and failing-root rules, and
 * defaultCursorTranscriptRoot is checked against HOME.
 */
#include "nativeagent/cursor_transcript.h"

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Builds one transcript record as a JSON line: the role, plus message.content as an array holding
// one text item per string. The vector is taken by value, so its strings can be moved into the
// JSON.
std::string line(const std::string& role, std::vector<std::string> texts) {
  json content = json::array();
  for (std::string& text : texts) content.push_back({{"type", "text"}, {"text", std::move(text)}});
  return json{{"role", role}, {"message", {{"content", content}}}}.dump() + "\n";
}

class CursorTranscriptTest : public testing::Test {
 protected:
  // The root is a callback returning a Result, so PathRules can also pass one that fails.
  nativeagent::cursorTranscriptRoot root() const {
    // Captures this, so the callback must not outlive the fixture.
    return [this]() -> base::Result<std::string> { return root_.path().string(); };
  }
  fs::path write(const std::string& name, const std::string& text) const {
    fs::path path = root_.path() / name;
    fs::create_directories(path.parent_path());
    testsupport::WriteFileText(path, text);
    return path;
  }
  std::string output(const fs::path& path) const {
    return nativeagent::cursorTranscriptOutput(path.string(), root());
  }

  testsupport::TempDir root_;
};

// Text items are trimmed, whitespace-only items are dropped, and the rest are joined with
// newlines: " one " becomes "one" and "  " vanishes, giving "one\ntwo\nthree".
TEST_F(CursorTranscriptTest, TheAssistantTextAfterTheLastUserLine) {
  fs::path path = write("p/chat.jsonl", line("user", {"hi"}) + line("assistant", {" one "}) +
                                            line("assistant", {"two", "  ", "three"}));
  EXPECT_EQ(output(path), "one\ntwo\nthree");
  // Rewriting the same file shows that only assistant lines after the last user line count: "old"
  // comes before "again" and is left out.
  write("p/chat.jsonl", line("user", {"hi"}) + line("assistant", {"old"}) +
                            line("user", {"again"}) + line("assistant", {"new"}));
  EXPECT_EQ(output(path), "new");
  // When the last record is a user line, nothing follows it, so the result is empty.
  write("p/chat.jsonl", line("assistant", {"a"}) + line("user", {"last"}));
  EXPECT_EQ(output(path), "");
}

TEST_F(CursorTranscriptTest, LinesThatAreNotRecordsAreSkipped) {
  json otherItem = {{"role", "assistant"},
                    {"message", {{"content", {{{"type", "tool_use"}, {"text", "no"}}}}}}};
  json badContent = {{"role", "assistant"}, {"message", {{"content", "text"}}}};
  // Invalid JSON, a non-text item, a string instead of a content array, and a blank line are each
  // skipped without ending the read, so the records on either side still appear.
  fs::path path =
      write("chat.jsonl", line("assistant", {"kept"}) + "not json\n" + otherItem.dump() + "\n" +
                              badContent.dump() + "\n\n" + line("assistant", {"also"}));
  EXPECT_EQ(output(path), "kept\nalso");
}

TEST_F(CursorTranscriptTest, RefusedPathsGiveNothing) {
  testsupport::TempDir outside;
  fs::path valid = write("chat.jsonl", line("assistant", {"secret"}));
  // Asserting that the target itself is readable means the SymbolicLink case below is refused
  // because of the link, not because of what it points to.
  ASSERT_EQ(output(valid), "secret");
  testsupport::WriteFileText(outside.path() / "chat.jsonl", line("assistant", {"x"}));
  fs::create_symlink(valid, root_.path() / "link.jsonl");
  struct Case {
    const char* name;
    std::string path;
  } cases[] = {
      {"Outside", (outside.path() / "chat.jsonl").string()},
      {"Escaping", (root_.path() / ".." / outside.path().filename() / "chat.jsonl").string()},
      {"TheRootItself", root_.path().string()},
      {"OtherExtension", write("chat.json", line("assistant", {"x"})).string()},
      {"SymbolicLink", (root_.path() / "link.jsonl").string()},
      {"Missing", (root_.path() / "none.jsonl").string()},
      {"Blank", "  "},
  };
  // Every refused path, including a blank one, yields an empty string rather than an error.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nativeagent::cursorTranscriptOutput(c.path, root()), "");
  }
}

TEST_F(CursorTranscriptTest, PathRules) {
  std::string base = root_.path().string();
  EXPECT_TRUE(nativeagent::cursorTranscriptPathAllowed(base + "/a/b.jsonl", root()));
  EXPECT_FALSE(nativeagent::cursorTranscriptPathAllowed(base + "/a/b.jsonl.txt", root()));
  // "/..x/../../b.jsonl" climbs one level above the root and is refused, while "/..x/b.jsonl" only
  // has a folder whose name starts with two dots and stays inside.
  EXPECT_FALSE(nativeagent::cursorTranscriptPathAllowed(base + "/..x/../../b.jsonl", root()));
  EXPECT_TRUE(nativeagent::cursorTranscriptPathAllowed(base + "/..x/b.jsonl", root()));
  // When the root callback fails, every path is refused, even one the real root would allow.
  auto noHome = []() -> base::Result<std::string> { return base::Fail(base::New("no home")); };
  EXPECT_FALSE(nativeagent::cursorTranscriptPathAllowed(base + "/a/b.jsonl", noHome));
}

TEST_F(CursorTranscriptTest, OverLongLinesOrFilesGiveNothing) {
  // 4 << 20 is 4 MiB; one line a single byte longer makes the whole output empty, including the
  // valid record before it.
  fs::path longLine =
      write("long.jsonl", line("assistant", {"x"}) + std::string((4 << 20) + 1, ' ') + "\n");
  EXPECT_EQ(output(longLine), "");
  // 16 MiB of padding after a valid record also makes the whole output empty.
  fs::path big = write("big.jsonl", line("assistant", {"x"}) + std::string(16 << 20, ' '));
  EXPECT_EQ(output(big), "");
}

TEST_F(CursorTranscriptTest, TheDefaultRootIsInTheHomeFolder) {
  const char* home = std::getenv("HOME");
  auto folder = nativeagent::defaultCursorTranscriptRoot();
  // Without a non-empty HOME, the default root is a failed Result rather than some fallback path.
  if (home == nullptr || *home == '\0') {
    EXPECT_FALSE(folder);
    return;
  }
  ASSERT_TRUE(folder);
  // The expected root is HOME made absolute, with .cursor/projects appended and the result
  // normalised lexically.
  EXPECT_EQ(*folder, (fs::absolute(home) / ".cursor" / "projects").lexically_normal().string());
}

}  // namespace
