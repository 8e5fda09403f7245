// The failure marker of the workspace synchronisation, R/.workspace-sync-failure.json: left
// by every failed default-mode synchronisation that got past its lock, removed by the next
// successful one, so a stale Skill set can be told from a current one.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace mcpserve {

class RuntimeLayout;

// The marker's content, keys in byte order.
struct workspaceSyncFailureMarker {
  std::string Error{};
  std::string FailedAt{};  // RFC 3339 in UTC, up to nine fractional digits.
  std::string Outcome = "rollback";
  std::string ProtocolVersion = "workspace-sync/v1";
  std::string Status = "failed";
  std::string Target{};  // Always empty: the marker speaks for every target.
  bool operator==(const workspaceSyncFailureMarker&) const = default;
};

// The marker's file text: indented JSON with <, > and & escaped and a final line feed.
std::string encodeWorkspaceSyncFailureMarker(const workspaceSyncFailureMarker& marker);

// R/.workspace-sync-failure.json.
std::string workspaceSyncFailurePath(const RuntimeLayout& layout);

// Writes the marker for `cause` at `now` (0600, through the link-refusing writer); the
// writer's failure, or null.
base::Error writeWorkspaceSyncFailure(const RuntimeLayout& layout,
                                      std::chrono::system_clock::time_point now,
                                      const base::Error& cause);

// writeWorkspaceSyncFailure, giving the failure to report: `cause`, or the marker's own
// failure in its place when it could not be written.
base::Error workspaceSyncFailure(const RuntimeLayout& layout,
                                 std::chrono::system_clock::time_point now,
                                 const base::Error& cause);

// Removes the marker; a missing one is success. Fails with the path check's or the
// removal's failure.
base::Error clearWorkspaceSyncFailure(const RuntimeLayout& layout);

}  // namespace mcpserve
