/*
 * Walks a search root depth-first looking for Codex login folders. candidateWalk enters folders
 * that are not Codex-named down to depth 2, in sorted name order. Each Codex-named folder is
 * resolved, checked to stay under the root and searched for a credential file. Candidates and
 * skips build up in one codexProfileWalk, which Run hands back, and no further children are
 * visited once 32 candidates are found.
 */
#include "mcpserve/codex/codex_profile_candidates.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/system/path.h"

namespace mcpserve {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxCandidates = 32;
constexpr int kMaxDepth = 2;
constexpr std::string_view kCredentialFiles[] = {"auth.json", "credentials.json",
                                                 ".credentials.json", "oauth.json"};

bool codexNamed(std::string_view name) {
  return name == ".codex" || name.starts_with(".codex-") || name.starts_with(".codex_");
}

// fs::status follows links, so a link to a file counts; a missing entry or a status error is no
// match.
bool holdsCredentials(const std::string& folder) {
  for (std::string_view file : kCredentialFiles) {
    std::error_code ec;
    fs::file_status status = fs::status(base::JoinPath({folder, file}), ec);
    if (!ec && fs::exists(status) && !fs::is_directory(status)) return true;
  }
  return false;
}

// Matches whole path components: root "/home/a" accepts "/home/a/x" but not "/home/ab", and root
// "/" accepts every absolute path.
bool insideRoot(const std::string& path, const std::string& root) {
  return path == root || path.starts_with(root == "/" ? root : root + "/");
}

class candidateWalk {
 public:
  explicit candidateWalk(std::string root) : root_(std::move(root)) {}

  // Run moves found_ out, so each walk object yields its result once.
  codexProfileWalk Run() {
    visitFolder(root_, 0);
    return std::move(found_);
  }

 private:
  bool full() const { return found_.Candidates.size() >= kMaxCandidates; }

  // A folder at `depth` (not a link): examined when Codex-named, otherwise entered.
  void visitFolder(const std::string& path, int depth) {
    std::string name = base::BasePath(path);
    if (!codexNamed(name)) return enter(path, depth);
    std::error_code ec;
    fs::path resolved = fs::canonical(path, ec);
    // When the folder cannot be resolved it is treated as an ordinary folder and entered.
    if (ec) return enter(path, depth);
    if (!insideRoot(resolved.string(), root_)) {
      found_.Skipped.push_back({name, "candidate resolves outside the approved root"});
      return;
    }
    if (holdsCredentials(resolved.string())) found_.Candidates.push_back(resolved.string());
  }

  void enter(const std::string& path, int depth) {
    if (depth >= kMaxDepth) return;  // Its entries would lie deeper than candidates may.
    std::vector<std::string> names;
    std::error_code ec;
    // An unreadable folder lists no names; an error partway through stops the listing with the
    // names read so far.
    for (fs::directory_iterator listing(path, ec); !ec && listing != fs::directory_iterator();
         listing.increment(ec))
      names.push_back(listing->path().filename().string());
    // Sorting makes the visit order, and so which 32 candidates are kept, independent of the
    // directory's own order.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      if (full()) return;
      std::string child = base::JoinPath({path, name});
      std::error_code statusErr;
      fs::file_status status = fs::symlink_status(child, statusErr);
      // symlink_status does not follow links, so a link to a folder is never visited.
      if (statusErr || !fs::is_directory(status)) continue;  // Links are not folders here.
      visitFolder(child, depth + 1);
    }
  }

  const std::string root_;
  codexProfileWalk found_;
};

}  // namespace

codexProfileWalk codexProfileCandidates(const std::string& root) {
  std::error_code ec;
  fs::directory_iterator listing(root, ec);
  // The root is opened once only to test that it can be listed; the skip is named by the root's
  // base name.
  if (ec) return {{}, {{base::BasePath(root), "search root is unreadable"}}};
  return candidateWalk(root).Run();
}

std::string codexProfileDisplayName(std::string_view folder) {
  std::string name = base::BasePath(folder);
  if (name == ".codex") return "Codex default";
  std::string_view shown = name;
  // Both prefixes are tried in turn: ".codex-work" gives "work", while ".codex-" alone leaves
  // nothing and stays ".codex-".
  if (shown.starts_with(".codex-")) shown.remove_prefix(7);
  if (shown.starts_with(".codex_")) shown.remove_prefix(7);
  return shown.empty() ? name : std::string(shown);
}

}  // namespace mcpserve
