// The "storage" adapter's listing, folder creation, deletion and download, each over the
// backend's WebDAV service with a storage token scoped to what it does.
#include "mcpserve/storage/storage_adapter.h"

#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "base/system/path.h"
#include "base/text/strings.h"
#include "mcpserve/backend/backend.h"
#include "mcpserve/backend/tool_arguments.h"
#include "mcpserve/files/local_file_names.h"
#include "mcpserve/local/adapter_result.h"
#include "mcpserve/local/streamed_download.h"
#include "mcpserve/storage/dav_multistatus.h"
#include "mcpserve/storage/storage_internal.h"
#include "mcpserve/storage/storage_path.h"

namespace mcpserve {
namespace {

using nlohmann::json;

constexpr mode_t kDownloadMode = 0600;

// "/storage/dav" and the storage path of `p`.
base::Result<std::string> davLocation(std::string_view p) {
  std::string escaped = TRY(storagePath(p, ""));
  return std::string(kDAVRoot) + escaped;
}

// "depth": absent or null is 1; a number is truncated; anything else is refused.
base::Result<std::int64_t> listDepth(const json& inputs) {
  const json* given = findMember(inputs, "depth");
  if (given == nullptr || given->is_null()) return 1;
  if (!given->is_number()) return base::Fail(base::New("depth must be a number"));
  std::int64_t depth = truncatedInt(*given, -1);
  if (depth != 0 && depth != 1) return base::Fail(base::New("depth must be 0 or 1"));
  return depth;
}

base::Result<json> list(BackendHandler& handler, const base::Context& ctx, const json& inputs) {
  std::int64_t depth = TRY(listDepth(inputs));
  std::string path = textMember(inputs, "path");
  if (path.empty()) path = "/";
  std::string location = TRY(davLocation(path));
  std::string token = TRY(storageToken(handler, ctx, {"read"}));
  // One byte past the limit is enough to refuse the listing; the rest is never read.
  rawHTTPResponse reply =
      TRY(storageRequest(handler, ctx, "PROPFIND", location, token, "",
                         {{"Depth", std::to_string(depth)}}, {.Limit = kMaxListingBytes + 1}));
  json files = TRY(davFileEntries(reply.Body));
  return json{{"ok", true}, {"path", path}, {"files", std::move(files)}};
}

// MKCOL or DELETE of the path, with the scope it needs.
base::Result<json> change(BackendHandler& handler, const base::Context& ctx, const json& inputs,
                          std::string_view method, std::string scope) {
  std::string path = textMember(inputs, "path");
  std::string location = TRY(davLocation(path));
  std::string token = TRY(storageToken(handler, ctx, {std::move(scope)}));
  rawHTTPResponse reply = TRY(storageRequest(handler, ctx, method, location, token, "", {}, {}));
  return json{{"ok", true}, {"path", path}, {"status", reply.StatusCode}};
}

base::Result<std::string> downloadDestination(const std::string& workDir,
                                              std::string_view destination,
                                              std::string_view escapedPath) {
  if (!base::TrimSpace(destination).empty()) return localPath(workDir, destination);
  std::string name = TRY(storageBaseName(escapedPath));
  // The root has no name: the download would replace the downloads folder itself.
  if (name.empty()) return base::Fail(base::New("storage path names no file to download"));
  return base::JoinPath({workDir, ".quorbel", "storage-files", name});
}

base::Result<json> download(BackendHandler& handler, const base::Context& ctx, const json& inputs) {
  std::string escaped = TRY(storagePath(textMember(inputs, "storage_path"), ""));
  std::string path =
      TRY(downloadDestination(handler.workDir(), textMember(inputs, "destination"), escaped));
  std::string location = std::string(kDAVRoot) + escaped;
  std::string token = TRY(storageToken(handler, ctx, {"read"}));
  std::size_t size =
      TRY(downloadToFile(path, kDownloadMode, location, [&](const RawReplyReading& reading) {
        return storageRequest(handler, ctx, "GET", location, token, "", {}, reading);
      }));
  return json{{"ok", true}, {"path", path}, {"size", size}};
}

}  // namespace

json listStorageFiles(BackendHandler& handler, const base::Context& ctx, const json& inputs) {
  return adapterResult(list(handler, ctx, inputs));
}

json createStorageDirectory(BackendHandler& handler, const base::Context& ctx, const json& inputs) {
  return adapterResult(change(handler, ctx, inputs, "MKCOL", "write"));
}

json deleteStoragePath(BackendHandler& handler, const base::Context& ctx, const json& inputs) {
  return adapterResult(change(handler, ctx, inputs, "DELETE", "delete"));
}

json downloadStorageFile(BackendHandler& handler, const base::Context& ctx, const json& inputs) {
  return adapterResult(download(handler, ctx, inputs));
}

}  // namespace mcpserve
