#include "fw/secret/redact.h"

#include <re2/re2.h>

namespace secret {
namespace {

constexpr std::string_view kRedacted = "<redacted>";

// Leftmost match wins, and the key's leading run is greedy from the leftmost start, so
// every key character before the secret word (and a quote before the key) is cut too.
const RE2& assignmentPattern() {
  static const RE2 pattern(
      R"re((?i)["']?(?:authorization|[a-z0-9_-]*(?:api[_-]?key|token|password|passwd|secret|cookie|private[_-]?key)[a-z0-9_-]*)["']?\s*[:=]\s*)re");
  return pattern;
}

}  // namespace

std::string RedactInlineAssignments(std::string_view text) {
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  if (!assignmentPattern().Match(input, 0, input.size(), RE2::UNANCHORED, &match, 1))
    return std::string(text);
  std::size_t start = static_cast<std::size_t>(match.data() - text.data());
  std::string redacted(text.substr(0, start));
  redacted += kRedacted;
  return redacted;
}

}  // namespace secret
