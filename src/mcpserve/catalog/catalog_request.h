// Turning call_api's checked inputs into the endpoint's request: path markers filled in,
// local files read into the inputs, and the inputs sent as query or body.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/concurrency/context.h"
#include "base/result.h"

namespace mcpserve {

class BackendHandler;

// Files sent through a "file" input may hold at most this many bytes.
inline constexpr std::int64_t kCatalogFileLimit = 25 << 20;

// Replaces each "{name}" marker of `path` by the text form of the input `name`, escaped
// as one path segment, and removes that input. A repeated marker is filled with its first
// appearance. Fails with "<name> is required for endpoint path" for an input that is not
// given, or "invalid URL path segment ..." for one whose text is "." or "..", which would
// send the request to another route.
base::Result<std::string> fillPathMarkers(std::string path, nlohmann::json& inputs);

// For each "file" input of the endpoint that is given: reads the file its text names
// ("~" expanded; relative to `workDir`; links followed) and sets the inputs "data" (its
// bytes in padded standard base64), "filename" and "mime_type" in place of that input.
// Fails with the open or read failure, "read <path>: not a regular file" for a pipe or
// device (which could block or never end), or "file too large (max 25 MiB)".
base::Error attachFileInputs(const nlohmann::json& endpoint, const std::string& workDir,
                             nlohmann::json& inputs);

// Sends the call: for GET every given input of `built` as a query parameter (its text form)
// and no body, for HEAD neither, for any other method `body`, the inputs as JSON
// (encodeCatalogInputs). The reply's text, or the request's failure.
base::Result<std::string> sendCatalogRequest(BackendHandler& handler, const base::Context& ctx,
                                             const std::string& method, const std::string& path,
                                             const nlohmann::json& built, std::string body);

}  // namespace mcpserve
