/*
 * Matches an escaped request path against the routes in the order they were added and runs the
 * first whose method and segments fit. Patterns and paths are split the same way. Literal segments
 * are compared still escaped, while captures are percent-decoded into the handler's Params, and a
 * trailing rest capture gathers the remaining segments into one path. The reply helpers write
 * compact JSON with the matching content type.
 */
#include "support/fake_backend/route_table.h"

#include <httplib.h>

#include <optional>

#include <nlohmann/json.hpp>

#include "base/text/url_escape.h"

namespace fakebackend {
namespace {

std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> segments;
  // A leading slash is skipped, and a trailing one yields a final empty segment: "/a/b/" splits
  // into "a", "b" and "", and "/" into a single "".
  std::size_t at = path.starts_with('/') ? 1 : 0;
  while (at <= path.size()) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    segments.emplace_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  return segments;
}

bool isCapture(std::string_view segment) {
  // Requires a name between the braces, so "{}" is treated as a literal segment.
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

bool isRestCapture(std::string_view segment) {
  return isCapture(segment) && segment.ends_with("*}");
}

// "/" followed by the segments from `first` on, each percent-decoded, joined with "/";
// nullopt when one does not decode.
std::optional<std::string> restPath(const std::vector<std::string>& segments, std::size_t first) {
  std::string path;
  for (std::size_t i = first; i < segments.size(); ++i) {
    // Empty segments are dropped, so doubled or trailing slashes vanish. If no segments remain,
    // the result is "/".
    if (segments[i].empty()) continue;
    base::Result<std::string> decoded = base::PathUnescape(segments[i]);
    if (!decoded) return std::nullopt;
    path += "/" + *decoded;
  }
  return path.empty() ? "/" : path;
}

std::optional<std::map<std::string, std::string>> capture(
    const std::vector<std::string>& pattern, const std::vector<std::string>& segments) {
  bool rest = !pattern.empty() && isRestCapture(pattern.back());
  std::size_t fixed = rest ? pattern.size() - 1 : pattern.size();
  // For "/storage/dav/{path*}" two fixed segments are required, so "/storage/dav" and
  // "/storage/dav/" both match with path "/". Without a rest capture the segment counts must be
  // equal.
  if (rest ? segments.size() < fixed : segments.size() != fixed) return std::nullopt;
  std::map<std::string, std::string> params;
  if (rest) {
    std::optional<std::string> path = restPath(segments, fixed);
    if (!path) return std::nullopt;
    // Strips "{" and "*}" to leave the capture's name.
    params[pattern.back().substr(1, pattern.back().size() - 3)] = std::move(*path);
  }
  for (std::size_t i = 0; i < fixed; ++i) {
    if (!isCapture(pattern[i])) {
      // Literal segments are compared undecoded, so an escaped spelling of a literal does not
      // match it.
      if (pattern[i] != segments[i]) return std::nullopt;
      continue;
    }
    base::Result<std::string> decoded = base::PathUnescape(segments[i]);
    // An undecodable or empty capture rejects this route and lets Dispatch try the next one, so
    // "/me/files//content" does not match "{id}".
    if (!decoded || decoded->empty()) return std::nullopt;
    params[pattern[i].substr(1, pattern[i].size() - 2)] = std::move(*decoded);
  }
  return params;
}

}  // namespace

void RouteTable::Add(std::string method, std::string pattern, RouteHandler handler) {
  routes_.push_back({std::move(method), splitPath(pattern), std::move(handler)});
}

bool RouteTable::Dispatch(const httplib::Request& request, std::string_view path,
                          httplib::Response& reply) const {
  std::vector<std::string> segments = splitPath(path);
  for (const route& candidate : routes_) {
    // Methods are compared exactly, case included.
    if (candidate.method != request.method) continue;
    auto params = capture(candidate.segments, segments);
    if (!params) continue;
    candidate.handler(RouteRequest{request, std::move(*params)}, reply);
    return true;
  }
  return false;
}

void ReplyJSON(httplib::Response& reply, int status, const nlohmann::json& value) {
  reply.status = status;
  // Writes compact output without ASCII escaping. Invalid UTF-8 in strings is replaced rather than
  // throwing during the dump.
  reply.set_content(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                    "application/json");
}

nlohmann::json ErrorEnvelope(std::string_view code, std::string_view detail) {
  nlohmann::json envelope = nlohmann::json::object();
  // When both code and detail are empty, the envelope is {}.
  if (!code.empty()) envelope["code"] = code;
  if (!detail.empty()) envelope["detail"] = detail;
  return envelope;
}

void ReplyError(httplib::Response& reply, int status, std::string_view code,
                std::string_view detail) {
  ReplyJSON(reply, status, ErrorEnvelope(code, detail));
}

}  // namespace fakebackend
