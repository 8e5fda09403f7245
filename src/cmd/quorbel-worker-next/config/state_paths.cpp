/*
 * Builds state file names from a digest of a scope. The result is empty when the state directory
 * is unset, so callers keep the state in memory instead.
 */
#include "cmd/quorbel-worker-next/config/state_paths.h"

#include "base/system/hash.h"
#include "base/system/path.h"
#include "base/text/hex.h"
#include "base/text/strings.h"
#include "cmd/quorbel-worker-next/config/environment.h"

namespace cmd {

std::string workerStatePath(std::string_view a, std::string_view b, std::string_view kind) {
  std::string dir = env("QUORBEL_MANAGER_STATE_DIR", "");
  if (dir.empty()) return "";
  std::string scope(base::TrimSpace(a));
  // The zero byte keeps ("ab", "c") and ("a", "bc") from hashing alike.
  scope += '\0';
  scope += base::TrimSpace(b);
  base::SHA256Digest digest = base::SHA256(scope);
  std::string prefix(reinterpret_cast<const char*>(digest.data()), 12);
  std::string name = std::string(kind) + "-" + base::HexEncode(prefix) + ".json";
  return base::JoinPath({dir, name});
}

std::string pollingCredentialPath(std::string_view stateKey, std::string_view runtimeID,
                                  std::string_view handoffID) {
  std::string scope(runtimeID);
  scope += '\0';
  // runtimeID is not trimmed on its own; workerStatePath trims the whole scope, which removes only
  // its leading white space.
  scope += base::TrimSpace(handoffID);
  return workerStatePath(stateKey, scope, "poll-credential");
}

}  // namespace cmd
