/*
 * Builds, writes and removes the synchronisation's failure marker under the runtime root.
 * workspaceSyncFailure writes a marker from the cause's message and the given time, then returns
 * the cause unless that write failed. clearWorkspaceSyncFailure removes the file through its held
 * parent folder, treating an absent marker as success.
 */
#include "mcpserve/skills/workspace_sync_failure.h"

#include <unistd.h>

#include <cerrno>

#include "base/json/record.h"
#include "base/system/os_error.h"
#include "base/system/path.h"
#include "base/text/time.h"
#include "mcpserve/files/safe_paths.h"
#include "mcpserve/files/safe_write.h"
#include "mcpserve/runtime/runtime_layout.h"

namespace mcpserve {
namespace {

constexpr auto kMarkerJSON =
    base::json::Object<workspaceSyncFailureMarker>()
        .Field("error", &workspaceSyncFailureMarker::Error)
        .Field("failed_at", &workspaceSyncFailureMarker::FailedAt)
        .Field("outcome", &workspaceSyncFailureMarker::Outcome)
        .Field("protocol_version", &workspaceSyncFailureMarker::ProtocolVersion)
        .Field("status", &workspaceSyncFailureMarker::Status)
        .Field("target", &workspaceSyncFailureMarker::Target);

}  // namespace

std::string encodeWorkspaceSyncFailureMarker(const workspaceSyncFailureMarker& marker) {
  return base::json::Indent(kMarkerJSON.Encode(marker));
}

std::string workspaceSyncFailurePath(const RuntimeLayout& layout) {
  return base::JoinPath({layout.runtimeRoot(), ".workspace-sync-failure.json"});
}

base::Error writeWorkspaceSyncFailure(const RuntimeLayout& layout,
                                      std::chrono::system_clock::time_point now,
                                      const base::Error& cause) {
  // Only the message and time are set here; Outcome, ProtocolVersion, Status and Target keep their
  // defaults, so markers differ only in these two fields.
  workspaceSyncFailureMarker marker{.Error = cause.message(),
                                    .FailedAt = base::FormatRFC3339Nano(now)};
  return safeWriteFile(workspaceSyncFailurePath(layout), encodeWorkspaceSyncFailureMarker(marker),
                       0600);
}

base::Error workspaceSyncFailure(const RuntimeLayout& layout,
                                 std::chrono::system_clock::time_point now,
                                 const base::Error& cause) {
  if (base::Error err = writeWorkspaceSyncFailure(layout, now, cause)) return err;
  return cause;
}

base::Error clearWorkspaceSyncFailure(const RuntimeLayout& layout) {
  std::string path = TRY(base::AbsolutePath(workspaceSyncFailurePath(layout)));
  auto folder = TRY(openSafeFolder(base::DirPath(path), CreateFolders::No));
  // No folder comes back here, so there is nothing to remove, and that counts as success.
  if (!folder) return nullptr;
  // Unlinking relative to the held descriptor keeps the removal inside the folder that was opened
  // and checked. A marker that is already gone is not a failure.
  if (::unlinkat(folder->fd.Get(), base::BasePath(path).c_str(), 0) != 0 && errno != ENOENT)
    return base::PathError("remove", path, errno);
  return nullptr;
}

}  // namespace mcpserve
