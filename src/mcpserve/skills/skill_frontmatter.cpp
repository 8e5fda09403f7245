/*
 * Adds and reads the header block at the top of a Skill's SKILL.md. ensureSkillFrontmatter returns
 * content that already opens with a fence line unchanged, and otherwise prepends a block with the
 * quoted name and description. skillFrontmatter scans the lines between the first two fences for
 * name and description. Both fill a missing description through defaultDescription, so a file
 * written by one and read by the other agrees on the fallback text.
 */
#include "mcpserve/skills/skill_frontmatter.h"

#include "base/sprintf.h"
#include "base/text/strings.h"

namespace mcpserve {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kFence = "---";

std::string defaultDescription(std::string_view slug) {
  return "Quorbel skill: " + std::string(slug);
}

// Removes whole runs of single and double quote characters from both ends, not just a matched
// pair. For example, `"a'` gives a, and a text of only quotes gives empty, which the caller treats
// as no value.
std::string_view trimQuotes(std::string_view text) {
  std::size_t start = text.find_first_not_of("\"'");
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of("\"'") - start + 1);
}

}  // namespace

std::string ensureSkillFrontmatter(std::string_view content, std::string_view slug,
                                   std::string_view description) {
  std::string_view rest = content;
  // The byte-order mark is skipped only to look for the fence. When a fence is found, the original
  // content keeps its mark; otherwise the returned text is built from the text after the mark.
  if (rest.starts_with(kByteOrderMark)) rest.remove_prefix(kByteOrderMark.size());
  // A first line such as "----" or "--- x" does not count as a fence, so that content gets a new
  // block in front.
  if (rest.starts_with("---\n") || rest.starts_with("---\r\n")) return std::string(content);
  std::string shown =
      description.empty() ? defaultDescription(slug) : std::string(base::TrimSpace(description));
  return base::Sprintf("---\nname: %s\ndescription: %s\n---\n\n", base::Quote(slug),
                       base::Quote(shown)) +
         std::string(rest);
}

skillFrontmatterFields skillFrontmatter(std::string_view data, std::string_view fallbackName) {
  skillFrontmatterFields fields{std::string(fallbackName), defaultDescription(fallbackName)};
  // Unlike the writer, a leading byte-order mark is not skipped here, so such a file is read with
  // the defaults.
  if (!data.starts_with(kFence)) return fields;
  // The block is what lies between the opening fence and the next one.
  std::size_t close = data.find(kFence, kFence.size());
  if (close == std::string_view::npos) return fields;
  // The closing search starts after the opening fence, so the opening fence cannot close the
  // block. Any later "---" closes it, even one inside a value.
  std::string_view block = data.substr(kFence.size(), close - kFence.size());
  while (!block.empty()) {
    std::size_t newline = block.find('\n');
    std::string_view line = block.substr(0, newline);
    block = newline == std::string_view::npos ? std::string_view() : block.substr(newline + 1);
    // Only the first colon splits the line, so "description: a: b" gives the value "a: b". Blank
    // lines and lines without a colon are skipped.
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = base::TrimSpace(line.substr(0, colon));
    std::string_view value = trimQuotes(base::TrimSpace(line.substr(colon + 1)));
    // An empty or quotes-only value leaves the default or an earlier value in place.
    if (value.empty()) continue;
    if (key == "name") fields.Name = value;
    if (key == "description") fields.Description = value;
  }
  return fields;
}

}  // namespace mcpserve
