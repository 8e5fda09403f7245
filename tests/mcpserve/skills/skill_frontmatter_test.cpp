// The frontmatter block a SKILL.md is stored with, and reading a name and description back.
#include <string>

#include <gtest/gtest.h>

#include "mcpserve/skills/skill_frontmatter.h"

namespace {

struct EnsureCase {
  const char* name;
  std::string content;
  std::string description;
  std::string want;
};

TEST(SkillFrontmatterTest, EnsureAddsABlockUnlessOneOpensTheFile) {
  const std::string bom = "\xEF\xBB\xBF";
  // A block is kept only when the file opens with three dashes directly followed by a line end,
  // after an optional byte order mark. Otherwise a new block naming s is put in front, followed by
  // a blank line, and the mark is dropped. The description is trimmed and its double quotes
  // escaped. Whitespace alone gives empty text, and only an empty description takes the default.
  const EnsureCase cases[] = {
      {"KeptWithLineFeed", "---\nname: x\n---\nbody", "d", "---\nname: x\n---\nbody"},
      {"KeptWithCarriageReturn", "---\r\nname: x\r\n---\r\n", "d", "---\r\nname: x\r\n---\r\n"},
      {"KeptByteForByteAfterAMark", bom + "---\nname: x\n---\n", "d", bom + "---\nname: x\n---\n"},
      {"BlankAfterTheDashesGetsASecondBlock", "--- \nname: x\n", "d",
       "---\nname: \"s\"\ndescription: \"d\"\n---\n\n--- \nname: x\n"},
      {"MarkDroppedWhenABlockIsAdded", bom + "# Title\n", "d",
       "---\nname: \"s\"\ndescription: \"d\"\n---\n\n# Title\n"},
      {"DescriptionTrimmedAndQuoted", "", "  say \"hi\"\n",
       "---\nname: \"s\"\ndescription: \"say \\\"hi\\\"\"\n---\n\n"},
      {"WhiteSpaceDescriptionIsEmptyText", "x", " \t",
       "---\nname: \"s\"\ndescription: \"\"\n---\n\nx"},
      {"EmptyDescriptionIsTheDefault", "x", "",
       "---\nname: \"s\"\ndescription: \"Quorbel skill: s\"\n---\n\nx"},
  };
  for (const EnsureCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mcpserve::ensureSkillFrontmatter(c.content, "s", c.description), c.want);
  }
}

struct ReadCase {
  const char* name;
  std::string data;
  std::string wantName;
  std::string wantDescription;
};

TEST(SkillFrontmatterTest, ReadsNameAndDescription) {
  // Values are read only between the opening and closing dashes. The first colon splits key from
  // value, and both are trimmed. A line without a colon is skipped, and surrounding single or
  // double quotes are removed. An empty value keeps the fallback, and a repeated key takes its
  // last value.
  const ReadCase cases[] = {
      {"NoBlock", "# just text", "folder", "Quorbel skill: folder"},
      {"Unclosed", "---\nname: x\n", "folder", "Quorbel skill: folder"},
      {"SingleQuotes", "---\nname: 'x'\ndescription: \"does y\"\n---\n", "x", "does y"},
      {"EmptyQuotesKeepTheFallback", "---\nname: \"\"\n---\n", "folder", "Quorbel skill: folder"},
      {"LaterLineWins", "---\nname: a\nname: b\n---\n", "b", "Quorbel skill: folder"},
      {"ValueKeepsLaterColons", "---\r\ndescription:  a: b \r\n---\r\n", "folder", "a: b"},
      {"LinesWithoutColonIgnored", "---\nname\n  name : z\n---\nname: w\n", "z",
       "Quorbel skill: folder"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    mcpserve::skillFrontmatterFields fields = mcpserve::skillFrontmatter(c.data, "folder");
    EXPECT_EQ(fields.Name, c.wantName);
    EXPECT_EQ(fields.Description, c.wantDescription);
  }
}

}  // namespace
