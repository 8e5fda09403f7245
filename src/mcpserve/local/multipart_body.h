// A multipart/form-data body written byte for byte here rather than by libcurl, whose
// escaping of part names differs from what the backend expects.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace mcpserve {

struct MultipartBody {
  std::string Body;
  std::string ContentType;  // "multipart/form-data; boundary=<boundary>".
};

// Text fields, in the order they are written.
using MultipartFields = std::vector<std::pair<std::string, std::string>>;

// A body with a random boundary: every text field, then one file part named `fileField`
// with `fileName`, whose Content-Type is always "application/octet-stream". In names,
// quotes and backslashes are escaped and CR and LF dropped, so a name cannot end its
// header line and add headers of its own. Fails only when no random boundary can be made.
base::Result<MultipartBody> multipartBody(const MultipartFields& fields, std::string_view fileField,
                                          std::string_view fileName, std::string_view data);

}  // namespace mcpserve
