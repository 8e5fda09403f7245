// Finding Codex login folders under a search root: ".codex" and the folders whose names
// start with ".codex-" or ".codex_", at most two levels down, holding a credential file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mcpserve {

// A folder passed over, and why.
struct codexProfileSkip {
  std::string Name;
  std::string Reason;
  bool operator==(const codexProfileSkip&) const = default;
};

struct codexProfileWalk {
  std::vector<std::string> Candidates;  // Resolved paths, in walk order; at most 32.
  std::vector<codexProfileSkip> Skipped;
};

// Walks `root` (absolute, links resolved) depth-first, each folder's entries in name order,
// never following a link, down to depth 2 (the root is depth 0). A Codex-named folder is
// never entered: it is a candidate when it holds "auth.json", "credentials.json",
// ".credentials.json" or "oauth.json" (as anything but a folder), skipped with "candidate
// resolves outside the approved root" when its links lead outside the root, and passed
// over silently otherwise. Other folders are entered. A root that is not a readable folder
// gives one skip, "search root is unreadable". Blocks on the file system only.
codexProfileWalk codexProfileCandidates(const std::string& root);

// "Codex default" for ".codex"; otherwise the folder's name without a leading ".codex-"
// and then ".codex_", or the whole name when nothing would be left.
std::string codexProfileDisplayName(std::string_view folder);

}  // namespace mcpserve
