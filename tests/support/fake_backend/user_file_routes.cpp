/*
 * Registers four /me routes that store multipart uploads through state.UserFiles() and read them
 * back. A view keeps every received part. An attachment needs a "file" part with a filename and
 * takes its MIME from an optional "mime" text field. The listing and content routes look up by
 * task id and file id.
 */
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "support/fake_backend/routes.h"

namespace fakebackend {
namespace {

// Copies the name, filename, content type and content of each entry in request.files, in the order
// that map yields them.
std::vector<ReceivedPart> receivedParts(const httplib::Request& request) {
  std::vector<ReceivedPart> parts;
  for (const auto& [name, part] : request.files)
    parts.push_back({part.name, part.filename, part.content_type, part.content});
  return parts;
}

// The text field or file part of that name; nullptr when there is none.
const ReceivedPart* findPart(const std::vector<ReceivedPart>& parts, const std::string& name) {
  // When several parts share a name, the first one found wins.
  for (const ReceivedPart& part : parts)
    if (part.Name == name) return &part;
  return nullptr;
}

}  // namespace

void InstallUserFileRoutes(RouteTable& routes, BackendState& state) {
  routes.Add("POST", "/me/views", [&state](const RouteRequest& request, httplib::Response& reply) {
    // A body that isn't multipart/form-data is refused with 415 before anything is stored.
    if (!request.HTTP.is_multipart_form_data())
      return ReplyError(reply, 415, "unsupported_media_type", "multipart form expected");
    ReplyJSON(reply, 200, {{"id", state.UserFiles().AddView(receivedParts(request.HTTP))}});
  });
  routes.Add("POST", "/me/tasks/{id}/attachments",
             [&state](const RouteRequest& request, httplib::Response& reply) {
               std::vector<ReceivedPart> parts = receivedParts(request.HTTP);
               const ReceivedPart* file = findPart(parts, "file");
               // Answers 422 when there is no "file" part or it is a plain text field without a
               // filename.
               if (file == nullptr || file->FileName.empty())
                 return ReplyError(reply, 422, "file_required", "no file part");
               const ReceivedPart* mime = findPart(parts, "mime");
               // The MIME comes from the "mime" field, or is empty without it; the file part's own
               // content type is not used. Size is the byte count of the data.
               nlohmann::json attachment = {{"name", file->FileName},
                                            {"mime", mime ? mime->Data : ""},
                                            {"size", file->Data.size()}};
               // Replies 201 with the attachment as stored, its "file_id" included; the task id
               // isn't checked against anything.
               ReplyJSON(reply, 201,
                         state.UserFiles().Attach(request.Params.at("id"), attachment, file->Data));
             });
  routes.Add("GET", "/me/tasks/{id}/attachments",
             [&state](const RouteRequest& request, httplib::Response& reply) {
               // A task with no attachments gets an empty array.
               ReplyJSON(reply, 200, state.UserFiles().Attachments(request.Params.at("id")));
             });
  routes.Add("GET", "/me/tasks/{id}/attachments/{file}/content",
             [&state](const RouteRequest& request, httplib::Response& reply) {
               std::optional<std::string> bytes =
                   state.UserFiles().Content(request.Params.at("id"), request.Params.at("file"));
               // An unknown task and file pair gets 404; otherwise the bytes go out as
               // application/octet-stream whatever MIME was recorded.
               if (!bytes) return ReplyError(reply, 404, "file_not_found", "no such attachment");
               reply.status = 200;
               reply.set_content(*bytes, "application/octet-stream");
             });
}

}  // namespace fakebackend
