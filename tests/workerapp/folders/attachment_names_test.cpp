// Local names of attachments and ids.
#include "workerapp/folders/attachment_names.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace workerapp {
namespace {

workercore::Attachment attachment(std::string name, std::string fileID = "file-1") {
  return {.FileID = std::move(fileID), .Name = std::move(name), .Mime = "", .Size = 1};
}

// The names given to a command's attachments, in order.
std::vector<std::string> namesFor(const std::vector<workercore::Attachment>& attachments) {
  // One set serves the whole list, so each name is checked against the names chosen before it; a
  // fresh set per call keeps the cases apart.
  std::set<std::string> used;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < attachments.size(); ++i)
    names.push_back(attachmentFileName(attachments[i], i, used));
  return names;
}

struct NamesCase {
  const char* name;
  std::vector<workercore::Attachment> attachments;
  std::vector<std::string> want;
};

TEST(AttachmentFileNameTest, Table) {
  // 296 x's plus .txt make 300 bytes, and the expected 176 x's plus .txt make 180, so names are
  // cut to 180 bytes with the extension kept. The long-extension case fits the same limit: 150 + 1
  // + 160 bytes becomes 150 + 1 + 29.
  const std::string longStem(296, 'x');
  // 175 a's, three two-byte characters and .txt make 185 bytes. Keeping .txt leaves 176 bytes for
  // the stem, and byte 176 falls inside the first two-byte character, so the cut backs up to the
  // 175 a's.
  const std::string umlauts = std::string(175, 'a') + "\xC3\xA4\xC3\xA4\xC3\xA4" + ".txt";
  // In the prefix cases the third "a" gets 4-a although 2-a is free, so the number is not the
  // lowest free one. The expectations fit a count that starts at the attachment's one-based
  // position and moves past names already used, ignoring letter case.
  const NamesCase cases[] = {
      {"PlainName", {attachment("report.pdf")}, {"report.pdf"}},
      {"TrimmedAndSeparatorsReplaced", {attachment("  a/b\\c\td.txt ")}, {"a_b_c_d.txt"}},
      {"TwoAlikeGetTheSecondPrefixed",
       {attachment("a.txt"), attachment("a.txt")},
       {"a.txt", "2-a.txt"}},
      {"PrefixedNameThatIsTakenGetsTheNextNumber",
       {attachment("a"), attachment("3-a"), attachment("a")},
       {"a", "3-a", "4-a"}},
      {"LetterCaseDoesNotMakeANameUnique",
       {attachment("Photo.JPG"), attachment("photo.jpg")},
       {"Photo.JPG", "2-photo.jpg"}},
      {"EmptyNameUsesTheFileIDSegment", {attachment("  ", "f/1:x")}, {"f_1_x"}},
      {"DotNamesUseTheFileID",
       {attachment("..", "id-9"), attachment(".", "id-8")},
       {"id-9", "id-8"}},
      {"PartialDownloadNameUsesTheFileID", {attachment("movie.part", "id_7")}, {"id_7"}},
      {"LongNameKeepsItsExtension",
       {attachment(longStem + ".txt")},
       {std::string(176, 'x') + ".txt"}},
      {"LongExtensionIsDropped",
       {attachment(std::string(150, 'y') + "." + std::string(160, 'z'))},
       {std::string(150, 'y') + "." + std::string(29, 'z')}},
      {"CutNeverSplitsACharacter", {attachment(umlauts)}, {std::string(175, 'a') + ".txt"}},
  };
  for (const NamesCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(namesFor(c.attachments), c.want);
  }
}

// Every byte other than a letter, digit, - or _ becomes one underscore, so the two-byte character
// gives two, and an empty id gives a single underscore.
TEST(AttachmentPathSegmentTest, KeepsSafeCharactersOnly) {
  EXPECT_EQ(attachmentPathSegment("sess-1_A"), "sess-1_A");
  EXPECT_EQ(attachmentPathSegment("../x y"), "___x_y");
  EXPECT_EQ(attachmentPathSegment(""), "_");
  EXPECT_EQ(attachmentPathSegment("\xC3\xA4"), "__");
}

TEST(CutAtCharacterTest, BacksUpToACharacterStart) {
  EXPECT_EQ(cutAtCharacter("ab\xC3\xA4", 3), "ab");
  EXPECT_EQ(cutAtCharacter("ab\xC3\xA4", 4), "ab\xC3\xA4");
  EXPECT_EQ(cutAtCharacter("abc", 2), "ab");
}

}  // namespace
}  // namespace workerapp
