// The frontmatter block of a Skill's SKILL.md: the name and description between two "---"
// lines that agents read to decide whether a Skill applies. Pure text functions.
#pragma once

#include <string>
#include <string_view>

namespace mcpserve {

// The text to store as SKILL.md. Content that already opens with "---" and a line feed
// (or a carriage return and line feed), after an optional UTF-8 byte-order mark, is given
// back byte for byte; any other content gets a block in front naming `slug` and the
// trimmed `description` (both quoted; "Quorbel skill: <slug>" when the description is
// empty), and loses its byte-order mark.
std::string ensureSkillFrontmatter(std::string_view content, std::string_view slug,
                                   std::string_view description);

struct skillFrontmatterFields {
  std::string Name{};
  std::string Description{};
};

// The name and description a SKILL.md declares. Defaults: `fallbackName` and "Quorbel
// skill: <fallbackName>". Only a text that opens with "---" and has a closing "---" is
// read; in its block each "key: value" line counts, the value trimmed and stripped of
// surrounding quote characters (escapes are not decoded), a later non-empty value winning.
skillFrontmatterFields skillFrontmatter(std::string_view data, std::string_view fallbackName);

}  // namespace mcpserve
