/*
 * Builds the backend request for one catalogue endpoint call. fillPathMarkers puts escaped input
 * values into the path's "{name}" markers and removes those inputs. attachFileInputs swaps each
 * given file input for the file's base64 bytes, name and MIME type. sendCatalogRequest then
 * chooses a query, a body or neither by method. callEndpoint runs them in that order, so marker
 * and file inputs are already gone when the GET query is built from what is left.
 */
#include "mcpserve/catalog/catalog_request.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <set>

#include <nlohmann/json.hpp>

#include "base/sprintf.h"
#include "base/system/fd.h"
#include "base/system/os_error.h"
#include "base/system/path.h"
#include "base/text/base64.h"
#include "base/text/url_escape.h"
#include "mcpserve/backend/backend.h"
#include "mcpserve/backend/tool_arguments.h"
#include "mcpserve/catalog/catalog_endpoint.h"
#include "mcpserve/catalog/catalog_values.h"
#include "mcpserve/files/bounded_read.h"
#include "mcpserve/files/file_mime.h"
#include "mcpserve/files/home_paths.h"

namespace mcpserve {
namespace {

using nlohmann::json;

// Scanning resumes after the inserted text (at + to.size()), so replacement text that contains
// `from` is not replaced again. Example: "{id}/{id}" with from "{id}" and to "7" gives "7/7".
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// One shared error, so the fstat size check and the bounded read both report an oversized file the
// same way.
const base::Error kFileTooLarge = base::Sentinel("file too large (max 25 MiB)");

// The file's bytes, links followed. Opened without blocking so a pipe cannot hold the
// call; only a regular file is read.
base::Result<std::string> readInputFile(const std::string& path) {
  base::UniqueFd fd = TRY(base::Open(path, O_RDONLY | O_NONBLOCK));
  struct stat info {};
  // fstat on the open descriptor checks the very file that will be read, not whatever the path
  // names later.
  if (::fstat(fd.Get(), &info) != 0) return base::Fail(base::PathError("stat", path, errno));
  if (!S_ISREG(info.st_mode)) return base::Fail(base::Errorf("read %s: not a regular file", path));
  if (info.st_size > kCatalogFileLimit) return base::Fail(kFileTooLarge);
  TRY(base::SetNonBlocking(fd.Get(), false));
  // The limit again: the file may have grown since its size was read.
  auto bytes = readBounded(fd.Get(), kCatalogFileLimit, path);
  // Only the read-limit error is turned into kFileTooLarge; any other read failure is returned
  // unchanged.
  if (!bytes && base::Is(bytes.error(), ErrReadLimit)) return base::Fail(kFileTooLarge);
  return bytes;
}

}  // namespace

base::Result<std::string> fillPathMarkers(std::string path, json& inputs) {
  std::set<std::string> filled;
  for (const std::string& name : pathMarkers(path)) {
    // Each distinct marker is handled once: replaceAll already fills every appearance and the
    // input is erased afterwards, so a second visit would find it not given and fail.
    if (!filled.insert(name).second) continue;
    if (!isGiven(inputs, name))
      return base::Fail(base::New(name + " is required for endpoint path"));
    // Example: inputs {"id": 42} give the text "42", so "/items/{id}" becomes "/items/42".
    std::string segment = TRY(base::EscapePathSegment(textForm(inputs[name])));
    replaceAll(path, "{" + name + "}", segment);
    // Erased so the value is not sent again as a query parameter or body member.
    inputs.erase(name);
  }
  return path;
}

base::Error attachFileInputs(const json& endpoint, const std::string& workDir, json& inputs) {
  for (const json* row : inputRows(endpoint)) {
    std::string name = textMember(*row, "name");
    // Rows that are not file inputs, or whose input is absent, null or "", leave the inputs
    // untouched.
    if (textMember(*row, "type") != "file" || !isGiven(inputs, name)) continue;
    std::string path = expandUserOnly(textForm(inputs[name]));
    // A path that is still relative after "~" expansion is taken from the handler's working
    // folder.
    if (!path.starts_with('/')) path = base::JoinPath({workDir, path});
    std::string bytes = TRY(readInputFile(path));
    std::string fileName = base::BasePath(path);
    // These keys are fixed names, so when several file inputs are given, the last row read sets
    // them.
    inputs["data"] = base::Base64Encode(bytes, base::Base64Variant::Standard);
    inputs["mime_type"] = fileMIME(fileName, "");
    inputs["filename"] = std::move(fileName);
    inputs.erase(name);
  }
  // nullptr is the no-error value.
  return nullptr;
}

base::Result<std::string> sendCatalogRequest(BackendHandler& handler, const base::Context& ctx,
                                             const std::string& method, const std::string& path,
                                             const json& built, std::string body) {
  // HEAD sends neither a query nor a body.
  if (method == "HEAD") return handler.requestText(ctx, method, path, {}, nullptr);
  // Every method other than GET and HEAD sends the body encoded by the caller.
  if (method != "GET") return handler.requestEncodedText(ctx, method, path, {}, std::move(body));
  base::QueryValues query;
  for (const auto& [name, value] : built.items()) {
    // Only given inputs become parameters, each a one-value list. Example:
    // {"q":"cat","page":2,"tag":""} gives q=cat and page=2.
    if (isGiven(built, name)) query[name] = {textForm(value)};
  }
  return handler.requestText(ctx, method, path, query, nullptr);
}

}  // namespace mcpserve
