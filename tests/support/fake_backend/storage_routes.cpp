/*
 * Serves a fake user file store through WebDAV-style routes under /storage/dav and tus uploads
 * under /storage/uploads. Every handler except the token route first checks that the bearer token
 * grants its scope, then delegates to StorageState and maps its answers to statuses and headers.
 * PROPFIND builds its multistatus XML by hand from the entry and, at depth 1, its children. An
 * upload is created with a length and base64 metadata and then filled by PATCH requests at given
 * offsets. POST /storage/token issues the tokens the other routes check.
 */
#include <httplib.h>

#include <charconv>
#include <string>

#include <nlohmann/json.hpp>

#include "base/system/path.h"
#include "base/text/base64.h"
#include "base/text/url_escape.h"
#include "support/fake_backend/json_members.h"
#include "support/fake_backend/routes.h"

namespace fakebackend {
namespace {

// Every entry reports this same Last-Modified, so listings do not vary between runs.
constexpr const char* kLastModified = "Mon, 01 Jan 2024 00:00:00 GMT";

// True when the request's storage token grants the scope; otherwise answers 401 or 403.
bool authorized(BackendState& state, const RouteRequest& request, httplib::Response& reply,
                const std::string& scope) {
  // A missing header reads as "", and the prefix check is case-sensitive, so either case gets 401.
  // The token is whatever follows the seven-character prefix.
  std::string bearer = request.HTTP.get_header_value("Authorization");
  if (!bearer.starts_with("Bearer ")) {
    ReplyError(reply, 401, "unauthorized", "storage token required");
    return false;
  }
  // A valid token lacking the scope gets 403, with the scope name as the detail.
  if (state.Storage().Allows(bearer.substr(7), scope)) return true;
  ReplyError(reply, 403, "insufficient_scope", scope);
  return false;
}

std::optional<std::int64_t> integerHeader(const httplib::Request& request, const char* name) {
  std::string text = request.get_header_value(name);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Only a base-10 number filling the whole header is accepted. An empty value, trailing text or
  // an out-of-range value gives nullopt, while a leading minus sign parses.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Escapes the four characters that matter in element text and the quoted attribute value of the
// XML prolog.
std::string xmlEscaped(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

// Expects a path starting with "/", as rest captures give. Each segment is dropped of its slash,
// escaped and re-joined, so "/" becomes "/storage/dav/". A folder such as "/docs" becomes
// "/storage/dav/docs/".
std::string davHref(const std::string& path, bool folder) {
  std::string href = "/storage/dav";
  std::string_view rest = path;
  while (!rest.empty()) {
    rest.remove_prefix(1);
    std::size_t slash = rest.find('/');
    href += "/" + base::PathEscape(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  if (folder && !href.ends_with('/')) href += "/";
  return href;
}

std::string davResponse(const std::string& path, const StorageEntry& entry) {
  // The root gets an empty display name.
  std::string name = path == "/" ? "" : base::BasePath(path);
  std::string props = "<D:displayname>" + xmlEscaped(name) + "</D:displayname>";
  // Folders report only the collection type. Files add length, type and ETag.
  if (entry.Folder) {
    props += "<D:resourcetype><D:collection/></D:resourcetype>";
  } else {
    props += "<D:resourcetype/><D:getcontentlength>" + std::to_string(entry.Bytes.size()) +
             "</D:getcontentlength><D:getcontenttype>" + xmlEscaped(entry.MIME) +
             "</D:getcontenttype><D:getetag>" + xmlEscaped(entry.ETag) + "</D:getetag>";
  }
  props += std::string("<D:getlastmodified>") + kLastModified + "</D:getlastmodified>";
  // The href is percent-escaped first and then XML-escaped, because it is embedded in XML text.
  return "<D:response><D:href>" + xmlEscaped(davHref(path, entry.Folder)) +
         "</D:href><D:propstat><D:prop>" + props +
         "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>\n";
}

void propfind(BackendState& state, const RouteRequest& request, httplib::Response& reply) {
  if (!authorized(state, request, reply, "read")) return;
  const std::string& path = request.Params.at("path");
  std::string depth = request.HTTP.get_header_value("Depth");
  // Only depths 0 and 1 are served. A missing Depth header reads as "" and gets 400.
  if (depth != "0" && depth != "1") return ReplyError(reply, 400, "invalid_depth", depth);
  std::optional<StorageEntry> entry = state.Storage().Find(path);
  if (!entry) return ReplyError(reply, 404, "not_found", path);
  std::string body =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">\n";
  body += davResponse(path, *entry);
  // Depth 1 on a file lists just the file itself.
  if (depth == "1" && entry->Folder)
    for (const auto& [childPath, child] : state.Storage().Children(path))
      body += davResponse(childPath, child);
  body += "</D:multistatus>\n";
  // 207 is the Multi-Status code used for WebDAV listings.
  reply.status = 207;
  reply.set_content(body, "application/xml; charset=utf-8");
}

void installDAVRoutes(RouteTable& routes, BackendState& state) {
  // One rest pattern serves all five methods. Its "path" capture is the decoded path, "/" for the
  // root.
  const std::string dav = "/storage/dav/{path*}";
  routes.Add("PROPFIND", dav, [&state](const RouteRequest& request, httplib::Response& reply) {
    propfind(state, request, reply);
  });
  routes.Add("MKCOL", dav, [&state](const RouteRequest& request, httplib::Response& reply) {
    if (!authorized(state, request, reply, "write")) return;
    // StorageState's result is used directly as the status, and the reply has no body.
    reply.status = state.Storage().MakeFolder(request.Params.at("path"));
  });
  routes.Add("DELETE", dav, [&state](const RouteRequest& request, httplib::Response& reply) {
    if (!authorized(state, request, reply, "delete")) return;
    reply.status = state.Storage().Remove(request.Params.at("path"));
  });
  routes.Add("PUT", dav, [&state](const RouteRequest& request, httplib::Response& reply) {
    if (!authorized(state, request, reply, "write")) return;
    StorageAnswer answer = state.Storage().Put(
        request.Params.at("path"), request.HTTP.body, request.HTTP.get_header_value("Content-Type"),
        /*onlyNew=*/request.HTTP.get_header_value("If-None-Match") == "*");
    reply.status = answer.Status;
    // The ETag header is sent only when StorageState provides one.
    if (!answer.ETag.empty()) reply.set_header("ETag", answer.ETag);
  });
  routes.Add("GET", dav, [&state](const RouteRequest& request, httplib::Response& reply) {
    if (!authorized(state, request, reply, "read")) return;
    std::optional<StorageEntry> entry = state.Storage().Find(request.Params.at("path"));
    // A folder is answered with 404 just like a missing file.
    if (!entry || entry->Folder) return ReplyError(reply, 404, "not_found", "no such file");
    reply.status = 200;
    reply.set_content(entry->Bytes, "application/octet-stream");
  });
}

// "key base64,key base64": the decoded value of one key; "" when absent or not base64.
std::string metadataValue(const std::string& metadata, std::string_view key) {
  // Pairs are split at commas, and key from value at the first space. The first pair with the key
  // decides the result.
  std::string_view rest = metadata;
  while (!rest.empty()) {
    std::size_t comma = rest.find(',');
    std::string_view pair = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    std::size_t space = pair.find(' ');
    // A pair whose key has no value is skipped.
    if (pair.substr(0, space) != key || space == std::string_view::npos) continue;
    // A value that fails to decode yields "" at once, without looking at later pairs.
    return base::Base64Decode(pair.substr(space + 1), base::Base64Variant::Standard).value_or("");
  }
  return "";
}

void installUploadRoutes(RouteTable& routes, BackendState& state) {
  routes.Add(
      "POST", "/storage/uploads", [&state](const RouteRequest& request, httplib::Response& reply) {
        if (!authorized(state, request, reply, "write")) return;
        // The version must be exactly "1.0.0"; anything else, including no header, gets 412.
        if (request.HTTP.get_header_value("Tus-Resumable") != "1.0.0")
          return ReplyError(reply, 412, "tus_version", "Tus-Resumable 1.0.0 required");
        std::optional<std::int64_t> length = integerHeader(request.HTTP, "Upload-Length");
        std::string metadata = request.HTTP.get_header_value("Upload-Metadata");
        std::string path = metadataValue(metadata, "path");
        // A length of 0 is accepted. A missing, non-numeric or negative length, or a path that is
        // absent or not base64, gets 400.
        if (!length || *length < 0 || path.empty())
          return ReplyError(reply, 400, "invalid_upload", "length and path required");
        std::string id =
            state.Storage().CreateUpload(*length, path, metadataValue(metadata, "contentType"));
        reply.status = 201;
        reply.set_header("Tus-Resumable", "1.0.0");
        // A location that StorageState supplies replaces the default "/storage/uploads/<id>".
        reply.set_header("Location", state.Storage().TakeNextUploadLocation().value_or(
                                         "/storage/uploads/" + id));
      });
  routes.Add(
      "PATCH", "/storage/uploads/{id}",
      [&state](const RouteRequest& request, httplib::Response& reply) {
        if (!authorized(state, request, reply, "write")) return;
        // The content type must match exactly, so added parameters are refused with 415.
        if (request.HTTP.get_header_value("Content-Type") != "application/offset+octet-stream")
          return ReplyError(reply, 415, "content_type", "offset octet stream required");
        std::optional<std::int64_t> offset = integerHeader(request.HTTP, "Upload-Offset");
        // Only a missing or non-numeric offset is refused here. A negative one goes on to Patch.
        if (!offset) return ReplyError(reply, 400, "invalid_offset", "Upload-Offset");
        StorageAnswer answer =
            state.Storage().Patch(request.Params.at("id"), *offset, request.HTTP.body);
        reply.status = answer.Status;
        reply.set_header("Tus-Resumable", "1.0.0");
        // Upload-Offset is sent with every Patch answer, whatever its status.
        reply.set_header("Upload-Offset", std::to_string(answer.Offset));
      });
}

}  // namespace

void InstallStorageRoutes(RouteTable& routes, BackendState& state) {
  routes.Add(
      "POST", "/storage/token", [&state](const RouteRequest& request, httplib::Response& reply) {
        std::optional<nlohmann::json> body = ParseObject(request.HTTP.body);
        // A body that does not parse as an object, or lacks "scopes", leaves scopes null and gets
        // 422.
        nlohmann::json scopes = body ? body->value("scopes", nlohmann::json()) : nullptr;
        if (!scopes.is_array())
          return ReplyError(reply, 422, "invalid_scopes", "scopes must be a list");
        std::vector<std::string> granted;
        for (const nlohmann::json& scope : scopes)
          if (scope.is_string()) granted.push_back(scope.get<std::string>());
        // The token is granted exactly the listed scopes, with no further check.
        ReplyJSON(reply, 200, {{"access_token", state.Storage().IssueToken(std::move(granted))}});
      });
  // The DAV and upload patterns do not overlap the token route, so the order of these calls does
  // not change dispatch.
  installDAVRoutes(routes, state);
  installUploadRoutes(routes, state);
}

}  // namespace fakebackend
