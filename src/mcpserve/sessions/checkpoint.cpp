/*
 * Supplies checkpoint ids and the git preflight for completed work. The preflight runs two git
 * queries under one shared deadline, then reports whether each was quiet and whether both were.
 */
#include "mcpserve/sessions/checkpoint.h"

#include <sodium.h>

#include <array>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/system/sodium.h"
#include "base/text/hex.h"
#include "base/text/strings.h"
#include "mcpserve/backend/git.h"

namespace mcpserve {
namespace {

// True when git ran to a zero exit and printed nothing but white space.
bool gitQuiet(const base::Context& ctx, const std::string& workDir,
              const std::vector<std::string>& arguments) {
  auto output = runGit(ctx, workDir, arguments);
  // A git run that fails to start, exits non-zero or prints any file name counts as false.
  return output && output->ExitCode == 0 && base::TrimSpace(output->Stdout).empty();
}

}  // namespace

std::string newCheckpointID() {
  std::array<unsigned char, 16> bytes{};
  if (!base::InitSodium()) {
    randombytes_buf(bytes.data(), bytes.size());
    // 16 bytes encode to 32 hex digits, the same length as the fallback below.
    return base::HexEncode(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  char text[33];
  // "%032llx" pads the nanosecond count with leading zeros to 32 hex digits.
  std::snprintf(text, sizeof text, "%032llx", static_cast<unsigned long long>(now.count()));
  return text;
}

nlohmann::json executorPreflight(const std::string& workDir) {
  // Its own deadline: the call's cancellation must not leave the answer half-known.
  auto [ctx, cancel] = base::Scoped(base::WithTimeout(base::Context::Background(), kGitDeadline));
  // Both commands share the one deadline, so a slow status leaves less time for the diff.
  bool clean = gitQuiet(ctx, workDir, {"status", "--porcelain"});
  bool conflictFree = gitQuiet(ctx, workDir, {"diff", "--name-only", "--diff-filter=U"});
  return nlohmann::json{{"checkout_clean", clean},
                        {"checkout_conflict_free", conflictFree},
                        {"follow_ups_resolved", clean && conflictFree}};
}

}  // namespace mcpserve
