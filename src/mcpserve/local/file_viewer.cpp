// The "file-viewer" adapter: sends one local file to the calling session's list of files
// in the web app (POST /me/views). Its failures are {"error": text}, without "ok".
#include <string>

#include <nlohmann/json.hpp>

#include "base/sprintf.h"
#include "base/system/path.h"
#include "mcpserve/backend/backend.h"
#include "mcpserve/backend/tool_arguments.h"
#include "mcpserve/files/file_mime.h"
#include "mcpserve/files/local_file.h"
#include "mcpserve/files/local_file_names.h"
#include "mcpserve/local/local_file_adapters.h"
#include "mcpserve/local/multipart_body.h"

namespace mcpserve {
namespace {

constexpr std::int64_t kViewLimit = 25 << 20;

nlohmann::json viewError(std::string_view message) { return nlohmann::json{{"error", message}}; }

}  // namespace

nlohmann::json sendFileToUser(BackendHandler& handler, const base::Context& ctx,
                              const nlohmann::json& inputs) {
  std::string local = localPath(handler.workDir(), textMember(inputs, "file"));
  LocalFileLookup file = lookUpLocalFile(local);
  if (file.Kind == LocalFileKind::Missing) return viewError("no such file: " + local);
  if (file.Kind == LocalFileKind::NotRegular) return viewError("not a regular file: " + local);
  std::string session = handler.sessionID(ctx);
  if (session.empty())
    return viewError(
        "no runtime-owned or backend-resolved Quorbel session is associated with this agent");
  // Checked before reading, so a huge file is never loaded.
  if (file.Size > kViewLimit)
    return viewError(
        "file too large to send (max 25 MiB); convert and send the relevant part instead");
  auto data = readLocalFile(local, kViewLimit);
  if (!data) return viewError(base::Sprintf("could not inspect file: %s: %v", local, data.error()));
  std::string name = displayFileName(textMember(inputs, "name"), base::BasePath(local));
  std::string mime = textMember(inputs, "mime");
  if (mime.empty()) mime = fileMIME(name, "text/plain");
  auto body =
      multipartBody({{"session_id", session}, {"name", name}, {"mime", mime}}, "file", name, *data);
  if (!body) return viewError(body.error().message());
  std::string().swap(*data);  // The body holds the bytes: the request waits holding them once.
  auto reply = handler.rawRequest(ctx, "POST", "/me/views", {}, std::move(body->Body),
                                  {{"Content-Type", body->ContentType}}, "");
  if (!reply) return viewError(reply.error().message());
  auto decoded = rawJSONResponse(reply->Body);
  if (!decoded) return viewError(decoded.error().message());
  return nlohmann::json{
      {"sent", name},
      {"shown", name},
      {"id", memberOrNull(*decoded, "id")},
      {"note", "sent to the current session's Files from AI list in the web app"}};
}

}  // namespace mcpserve
