// File names in the backup record: JSON text when they are UTF-8, their bytes in base64
// when they are not, and every name read back as it was.
#include "mcpserve/skills/file_name_codec.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "mcpserve/skills/workspace_sync_backup.h"
#include "support/json_round_trip.h"

namespace {

// Encodes one name through the codec and returns the JSON text that the writer produced.
std::string written(const std::string& name) {
  base::json::Writer writer;
  mcpserve::FileNameCodec().Write(writer, name);
  return writer.Take();
}

// Parses the JSON and decodes it; a codec error becomes a failed Result.
base::Result<std::string> read(const std::string& json) {
  std::string name;
  if (base::Error err = mcpserve::FileNameCodec().Read(nlohmann::json::parse(json), name))
    return base::Fail(err);
  return name;
}

// Valid UTF-8 stays a JSON string with escapes, and anything else becomes an object holding its
// bytes in base64.
TEST(FileNameCodecTest, EveryNameIsWrittenInAFormThatReadsBackAsIs) {
  struct Case {
    const char* name;
    std::string fileName;
    std::string want;
  } cases[] = {
      {"ASCII", "SKILL.md", R"("SKILL.md")"},
      {"UTF8", "caf\xc3\xa9.mdc", "\"caf\xc3\xa9.mdc\""},
      {"AReplacementCharacterOfItsOwn", "caf\xef\xbf\xbd.mdc", "\"caf\xef\xbf\xbd.mdc\""},
      {"EscapedCharacters", "a\"b\\c\x01<", R"("a\"b\\c\u0001\u003c")"},
      {"Latin1", "caf\xe9.mdc", R"({"base64":"Y2Fm6S5tZGM="})"},
      {"ACutSequence", "\xe2\x82", R"({"base64":"4oI="})"},
      {"APathThroughAFolderNamedSo", "/tmp/t\xfe/quorbel-mcp-sync-1",
       R"({"base64":"L3RtcC90/i9xdW9yYmVsLW1jcC1zeW5jLTE="})"},
  };
  // In the Latin1 case, the byte 0xE9 followed by '.' is not valid UTF-8, so the name goes to
  // base64; a genuine U+FFFD is valid, so it stays text and is never taken for a bad byte.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(written(c.fileName), c.want);
    auto back = read(c.want);
    ASSERT_TRUE(back) << back.error().message();
    // Reading back must give the very same bytes, invalid ones included.
    EXPECT_EQ(*back, c.fileName);
  }
}

// A base64 member that is not a string gets the same message as a missing one; only a string that
// fails to decode names the member.
TEST(FileNameCodecTest, WhatIsNeitherFormIsRefused) {
  struct Case {
    const char* name;
    const char* json;
    const char* want;
  } cases[] = {
      {"ANumber", "7", "want a string or an object with base64 bytes, got number"},
      {"AnObjectWithoutBytes", R"({"text": "a"})",
       "want a string or an object with base64 bytes, got object"},
      {"BytesThatAreNotText", R"({"base64": 7})",
       "want a string or an object with base64 bytes, got object"},
      {"BytesThatAreNotBase64", R"({"base64": "Y2F*"})", "member \"base64\": illegal base64 data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto name = read(c.json);
    ASSERT_FALSE(name);
    EXPECT_EQ(name.error().message(), c.want);
  }
}

// The record's names: the path backed up, its backup, and every entry below it.
TEST(FileNameCodecTest, TheBackupRecordKeepsNamesThatAreNotUTF8) {
  // The path, the backup and one entry name are not UTF-8, while the root entry's empty name is.
  mcpserve::workspaceSyncSnapshot snapshot{
      .Path = "/w\xe9/.cursor/rules",
      .Backup = "/tmp/t\xfe/quorbel-mcp-sync-1/0",
      .Exists = true,
      .Dir = true,
      .Mode = 0755,
      .Contents = {{.Parent = -1, .Name = "", .Kind = "folder", .Mode = 0755},
                   {.Parent = 0, .Name = "caf\xe9.mdc", .Kind = "file", .Mode = 0644}}};
  // The snapshot must come back unchanged after writing and reading.
  testsupport::ExpectJSONRoundTrip(snapshot);
  base::json::Writer writer;
  snapshot.WriteJSON(writer);
  // Only the non-UTF-8 names become objects; modes are written in decimal, 0755 as 7·64+5·8+5 =
  // 493 and 0644 as 420.
  EXPECT_EQ(writer.Take(),
            R"({"path":{"base64":"L3fpLy5jdXJzb3IvcnVsZXM="},)"
            R"("backup":{"base64":"L3RtcC90/i9xdW9yYmVsLW1jcC1zeW5jLTEvMA=="},"exists":true,)"
            R"("dir":true,"mode":493,"contents":[)"
            R"({"parent":-1,"name":"","kind":"folder","mode":493},)"
            R"({"parent":0,"name":{"base64":"Y2Fm6S5tZGM="},"kind":"file","mode":420}]})");
}

// A record written before names could be objects holds texts only; it reads as before.
TEST(FileNameCodecTest, ARecordOfTextsStillReads) {
  // The file entry also carries size and sha256, which are read alongside the plain-text names.
  auto parsed = base::json::Parse(
      R"({"path":"/w/.cursor/rules","backup":"/tmp/quorbel-mcp-sync-1/0","exists":true,)"
      R"("dir":true,"mode":493,"contents":[{"parent":-1,"name":"","kind":"folder","mode":493},)"
      R"({"parent":0,"name":"team.mdc","kind":"file","mode":420,"size":2,"sha256":"ab"}]})");
  ASSERT_TRUE(parsed);
  // FromJSON accepts a plain string wherever a name may also be an object.
  auto snapshot = mcpserve::workspaceSyncSnapshot::FromJSON(*parsed);
  ASSERT_TRUE(snapshot) << snapshot.error().message();
  EXPECT_EQ(snapshot->Path, "/w/.cursor/rules");
  EXPECT_EQ(snapshot->Backup, "/tmp/quorbel-mcp-sync-1/0");
  ASSERT_EQ(snapshot->Contents.size(), 2u);
  EXPECT_EQ(snapshot->Contents[1].Name, "team.mdc");
  EXPECT_EQ(snapshot->Contents[1].SHA256, "ab");
}

}  // namespace
