/*
 * Builds a multipart/form-data body in memory: a boundary made from fresh random bytes, then one
 * part per text field in the given order, then the single file part, then the closing delimiter.
 * appendPart writes each part's delimiter, header lines and data, and quotedName makes every name
 * fit inside its quoted header parameter.
 */
#include "mcpserve/local/multipart_body.h"

#include <sodium.h>

#include <array>

#include "base/system/sodium.h"
#include "base/text/hex.h"

namespace mcpserve {
namespace {

// Hex encoding turns these 30 random bytes into a 60-character boundary, which is unlikely to
// occur inside the file data.
constexpr std::size_t kBoundaryBytes = 30;

std::string quotedName(std::string_view name) {
  std::string quoted = "\"";
  for (char c : name) {
    // Dropping CR and LF means a name cannot end its header line, so it cannot add headers of its
    // own.
    if (c == '\r' || c == '\n') continue;
    // For example, a"b is written as "a\"b".
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

void appendPart(std::string& body, std::string_view boundary, std::string_view disposition,
                std::string_view contentType, std::string_view data) {
  body += "--";
  body += boundary;
  body += "\r\nContent-Disposition: form-data; ";
  body += disposition;
  body += "\r\n";
  if (!contentType.empty()) {
    body += "Content-Type: ";
    body += contentType;
    body += "\r\n";
  }
  // The empty line separates the part's headers from its data, and the CRLF after the data comes
  // before the next delimiter.
  body += "\r\n";
  body += data;
  body += "\r\n";
}

}  // namespace

base::Result<MultipartBody> multipartBody(const MultipartFields& fields, std::string_view fileField,
                                          std::string_view fileName, std::string_view data) {
  // Sodium must be initialised before randombytes_buf is called, and a failure here is the only
  // way this function can fail.
  if (base::Error err = base::InitSodium())
    return base::Fail(base::Wrap(err, "multipart boundary"));
  std::array<unsigned char, kBoundaryBytes> random{};
  randombytes_buf(random.data(), random.size());
  std::string boundary = base::HexEncode(
      std::string_view(reinterpret_cast<const char*>(random.data()), random.size()));
  std::string body;
  for (const auto& [name, value] : fields)
    appendPart(body, boundary, "name=" + quotedName(name), "", value);
  appendPart(body, boundary, "name=" + quotedName(fileField) + "; filename=" + quotedName(fileName),
             "application/octet-stream", data);
  // A trailing "--" after the boundary marks the end of the whole body.
  body += "--" + boundary + "--\r\n";
  return MultipartBody{std::move(body), "multipart/form-data; boundary=" + boundary};
}

}  // namespace mcpserve
