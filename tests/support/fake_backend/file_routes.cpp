#include <httplib.h>

#include <algorithm>
#include <memory>
#include <string>

#include "support/fake_backend/routes.h"

namespace fakebackend {
namespace {

// The file's bytes straight from the shared copy, as the client reads them: a large
// attachment is neither copied into the reply nor held twice.
void serveFile(httplib::Response& reply, std::shared_ptr<const std::string> bytes) {
  reply.status = 200;
  std::size_t size = bytes->size();
  reply.set_content_provider(
      size, "application/octet-stream",
      [bytes = std::move(bytes)](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        return sink.write(bytes->data() + offset, std::min(length, bytes->size() - offset));
      });
}

}  // namespace

void InstallFileRoutes(RouteTable& routes, BackendState& state) {
  routes.Add("GET", "/me/files/{id}/content",
             [&state](const RouteRequest& request, httplib::Response& reply) {
               std::shared_ptr<const std::string> bytes = state.File(request.Params.at("id"));
               if (!bytes) return ReplyError(reply, 404, "file_not_found", "file not found");
               serveFile(reply, std::move(bytes));
             });
}

}  // namespace fakebackend
