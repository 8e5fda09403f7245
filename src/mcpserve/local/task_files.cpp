// The "task-files" adapter: attaches a local file to a task, and downloads a task's
// attachment into the work directory or where the agent says.
#include <filesystem>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/system/path.h"
#include "base/text/strings.h"
#include "base/text/url_escape.h"
#include "mcpserve/backend/backend.h"
#include "mcpserve/backend/tool_arguments.h"
#include "mcpserve/files/file_mime.h"
#include "mcpserve/files/local_file.h"
#include "mcpserve/files/local_file_names.h"
#include "mcpserve/local/adapter_result.h"
#include "mcpserve/local/local_file_adapters.h"
#include "mcpserve/local/multipart_body.h"
#include "mcpserve/local/streamed_download.h"

namespace mcpserve {
namespace {

using nlohmann::json;

// 25 << 20 is 26214400 bytes, which is the 25 MiB named in the too-large message.
constexpr std::int64_t kAttachmentLimit = 25 << 20;
// Downloaded files can be read and written only by their owner.
constexpr mode_t kTaskFileMode = 0600;

base::Result<std::string> attachmentsPath(std::string_view taskID) {
  // The task ID is escaped as one path segment before it is placed in the URL, and an escaping
  // failure is returned to the caller.
  std::string escaped = TRY(base::EscapePathSegment(taskID));
  return "/me/tasks/" + escaped + "/attachments";
}

// The first object of the listing whose "file_id" is fileID; nullptr when none is (also
// when the listing is not a list).
const json* findAttachment(const json& listing, std::string_view fileID) {
  // A listing that is not an array has no match, so download reports "file is not attached to this
  // task".
  if (!listing.is_array()) return nullptr;
  for (const json& entry : listing) {
    // Entries that have no "file_id" member, or whose value is not a string, are skipped.
    const json* id = findMember(entry, "file_id");
    if (id != nullptr && id->is_string() && id->get<std::string>() == fileID) return &entry;
  }
  return nullptr;
}

std::string downloadDestination(const std::string& workDir, std::string_view taskID,
                                std::string_view destination, const std::string& name) {
  // A blank destination, or one made only of spaces, puts the file at
  // <workDir>/.quorbel/task-files/<task component>/<name>.
  if (base::TrimSpace(destination).empty())
    return base::JoinPath({workDir, ".quorbel", "task-files", safeFileComponent(taskID), name});
  std::string path = localPath(workDir, destination);
  std::error_code ec;
  // With the error_code overload, an unreadable or missing path counts as not a directory instead
  // of throwing, so the path itself becomes the file to write.
  if (std::filesystem::is_directory(path, ec)) return base::JoinPath({path, name});
  return path;
}

base::Result<json> upload(BackendHandler& handler, const base::Context& ctx,
                          const std::string& taskID, const std::string& local) {
  // The limit is passed again at read time because the file can grow after the size check in
  // uploadTaskFile.
  std::string data = TRY(readLocalFile(local, kAttachmentLimit));
  std::string name = base::BasePath(local);
  MultipartBody body = TRY(
      multipartBody({{"mime", fileMIME(name, "application/octet-stream")}}, "file", name, data));
  std::string().swap(data);  // The body holds the bytes: the request waits holding them once.
  std::string path = TRY(attachmentsPath(taskID));
  rawHTTPResponse reply = TRY(handler.rawRequest(ctx, "POST", path, {}, std::move(body.Body),
                                                 {{"Content-Type", body.ContentType}}, ""));
  // The backend's JSON reply is returned unchanged as "file".
  json file = TRY(rawJSONResponse(reply.Body));
  return json{{"ok", true}, {"task_id", taskID}, {"file", std::move(file)}};
}

base::Result<json> download(BackendHandler& handler, const base::Context& ctx,
                            const std::string& taskID, const std::string& fileID,
                            std::string_view destination) {
  std::string listPath = TRY(attachmentsPath(taskID));
  // The listing is fetched first, so an unknown file ID fails before anything is written, and the
  // name and mime come from the listing.
  json listing = TRY(handler.get(ctx, listPath));
  const json* attachment = findAttachment(listing, fileID);
  if (attachment == nullptr) return base::Fail(base::New("file is not attached to this task"));
  std::string name = displayFileName(textMember(*attachment, "name"), fileID);
  std::string path = downloadDestination(handler.workDir(), taskID, destination, name);
  std::string escapedFile = TRY(base::EscapePathSegment(fileID));
  // contentPath is also the shown path used in downloadToFile's message for an over-limit reply.
  std::string contentPath = listPath + "/" + escapedFile + "/content";
  std::size_t size =
      TRY(downloadToFile(path, kTaskFileMode, contentPath, [&](const RawReplyReading& reading) {
        // The reading options are passed on to rawRequest, so the body reaches the writer's sink
        // piece by piece instead of being collected.
        return handler.rawRequest(ctx, "GET", contentPath, {}, "", {}, "", reading);
      }));
  std::string mime = textMember(*attachment, "mime");
  return json{{"ok", true},
              {"task_id", taskID},
              {"file_id", fileID},
              {"name", name},
              {"mime", mime.empty() ? "application/octet-stream" : mime},
              {"size", size},
              {"path", path}};
}

}  // namespace

json uploadTaskFile(BackendHandler& handler, const base::Context& ctx, const json& inputs) {
  // Only task_id is trimmed, and the file path is resolved against the work directory before
  // task_id is checked.
  std::string taskID(base::TrimSpace(textMember(inputs, "task_id")));
  std::string local = localPath(handler.workDir(), textMember(inputs, "file"));
  if (taskID.empty()) return adapterFailure("task_id is required");
  LocalFileLookup file = lookUpLocalFile(local);
  // A missing file and a file that is not regular both get this one message.
  if (file.Kind != LocalFileKind::Regular)
    return adapterFailure("file_path not found or not a file: " + local);
  // Checked before reading, so a huge file is never loaded.
  if (file.Size > kAttachmentLimit) return adapterFailure("file too large (max 25 MiB)");
  return adapterResult(upload(handler, ctx, taskID, local));
}

json downloadTaskFile(BackendHandler& handler, const base::Context& ctx, const json& inputs) {
  std::string taskID(base::TrimSpace(textMember(inputs, "task_id")));
  std::string fileID(base::TrimSpace(textMember(inputs, "file_id")));
  if (taskID.empty() || fileID.empty()) return adapterFailure("task_id and file_id are required");
  // The destination is passed untrimmed; downloadDestination trims it only to test whether it is
  // blank.
  return adapterResult(download(handler, ctx, taskID, fileID, textMember(inputs, "destination")));
}

}  // namespace mcpserve
