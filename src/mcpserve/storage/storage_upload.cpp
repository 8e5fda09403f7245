// The "storage" adapter's upload: one WebDAV PUT for a file of up to 8 MiB, a tus 1.0.0
// resumable upload in 8 MiB chunks for a larger one.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include <nlohmann/json.hpp>

#include "base/system/os_error.h"
#include "base/system/path.h"
#include "base/text/base64.h"
#include "base/text/strings.h"
#include "base/text/url_escape.h"
#include "mcpserve/backend/backend.h"
#include "mcpserve/backend/tool_arguments.h"
#include "mcpserve/files/file_mime.h"
#include "mcpserve/files/local_file.h"
#include "mcpserve/files/local_file_names.h"
#include "mcpserve/local/adapter_result.h"
#include "mcpserve/storage/storage_adapter.h"
#include "mcpserve/storage/storage_internal.h"
#include "mcpserve/storage/storage_path.h"

namespace mcpserve {
namespace {

using nlohmann::json;

constexpr std::int64_t kChunkSize = 8 << 20;
constexpr std::string_view kUploadsPath = "/storage/uploads";

struct uploadPlan {
  std::string local;     // The local file.
  std::int64_t size;     // As looked up.
  std::string escaped;   // The storage path, escaped.
  std::string reported;  // "path" in the result.
  std::string mime;
};

std::string header(const rawHTTPResponse& reply, std::string_view name) {
  return std::string(base::http::FindHeader(reply.Header, name).value_or(""));
}

base::Result<json> putWhole(BackendHandler& handler, const base::Context& ctx,
                            const uploadPlan& plan, const std::string& token) {
  std::string data = TRY(readLocalFile(plan.local, kChunkSize));
  std::size_t size = data.size();
  // If-None-Match asks the server to refuse rather than replace an existing file.
  rawHTTPResponse reply = TRY(
      storageRequest(handler, ctx, "PUT", std::string(kDAVRoot) + plan.escaped, token,
                     std::move(data), {{"If-None-Match", "*"}, {"Content-Type", plan.mime}}, {}));
  return json{{"ok", true},
              {"path", plan.reported},
              {"size", size},
              {"protocol", "webdav"},
              {"etag", header(reply, "ETag")}};
}

// Reads until `want` bytes are in, the file ends (fewer then) or a read fails.
base::Result<std::size_t> readChunk(int fd, std::string& buffer, std::size_t want,
                                    const std::string& path) {
  std::size_t got = 0;
  while (got < want) {
    ssize_t n = ::read(fd, buffer.data() + got, want - got);
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::PathError("read", path, errno));
    got += static_cast<std::size_t>(n);
  }
  return got;
}

base::Result<std::string> createUpload(BackendHandler& handler, const base::Context& ctx,
                                       const uploadPlan& plan, const std::string& token) {
  std::string storagePath = TRY(base::PathUnescape(plan.escaped));
  std::string metadata = "path " + base::Base64Encode(storagePath, base::Base64Variant::Standard) +
                         ",contentType " +
                         base::Base64Encode(plan.mime, base::Base64Variant::Standard);
  rawHTTPResponse reply = TRY(storageRequest(handler, ctx, "POST", kUploadsPath, token, "",
                                             {{"Tus-Resumable", "1.0.0"},
                                              {"Upload-Length", std::to_string(plan.size)},
                                              {"Upload-Metadata", metadata}},
                                             {}));
  std::string location = header(reply, "Location");
  if (location.empty())
    return base::Fail(base::New("tus creation response did not include Location"));
  return location;
}

// Sends the file in chunks of at most 8 MiB, each read into the request's own body, never
// past the declared length even when the file has grown; a file that shrank fails the upload.
base::Result<json> putResumable(BackendHandler& handler, const base::Context& ctx,
                                const uploadPlan& plan, const std::string& token) {
  std::string uploadURL = TRY(createUpload(handler, ctx, plan, token));
  base::UniqueFd file = TRY(openLocalFile(plan.local));
  std::int64_t offset = 0;
  while (offset < plan.size) {
    auto want = static_cast<std::size_t>(std::min(kChunkSize, plan.size - offset));
    std::string chunk(want, '\0');
    std::size_t got = TRY(readChunk(file.Get(), chunk, want, plan.local));
    if (got == 0) return base::Fail(base::New("local file ended before declared upload length"));
    chunk.resize(got);
    rawHTTPResponse reply =
        TRY(storageRequest(handler, ctx, "PATCH", uploadURL, token, std::move(chunk),
                           {{"Tus-Resumable", "1.0.0"},
                            {"Content-Type", "application/offset+octet-stream"},
                            {"Upload-Offset", std::to_string(offset)}},
                           {}));
    std::optional<std::int64_t> acknowledged = parseDecimal(header(reply, "Upload-Offset"));
    if (acknowledged != offset + static_cast<std::int64_t>(got))
      return base::Fail(base::New("tus server returned an unexpected upload offset"));
    offset = *acknowledged;
  }
  return json{{"ok", true},
              {"path", plan.reported},
              {"size", plan.size},
              {"protocol", "tus"},
              {"upload_url", uploadURL}};
}

base::Result<json> upload(BackendHandler& handler, const base::Context& ctx, const json& inputs) {
  std::string local = localPath(handler.workDir(), textMember(inputs, "file"));
  LocalFileLookup file = lookUpLocalFile(local);
  if (file.Kind != LocalFileKind::Regular)
    return base::Fail(base::New("file_path not found or not a file: " + local));
  std::string name = base::BasePath(local);
  std::string given = textMember(inputs, "storage_path");
  // Not TRY inside the braces: leaving from there skips destroying the members made.
  std::string escaped = TRY(storagePath(given, name));
  uploadPlan plan{local, file.Size, std::move(escaped),
                  base::TrimSpace(given).empty() ? "/" + name : given,
                  fileMIME(name, "application/octet-stream")};
  std::string token = TRY(storageToken(handler, ctx, {"write", "read"}));
  if (plan.size <= kChunkSize) return putWhole(handler, ctx, plan, token);
  return putResumable(handler, ctx, plan, token);
}

}  // namespace

json uploadStorageFile(BackendHandler& handler, const base::Context& ctx, const json& inputs) {
  return adapterResult(upload(handler, ctx, inputs));
}

}  // namespace mcpserve
