// The WebDAV multistatus reply of a PROPFIND, read into the storage listing's entries.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace mcpserve {

// The longest listing accepted, and so all of a reply worth reading: a parsed document and
// its entries take many times the bytes of the text, and no agent can use a longer listing
// than its answer could carry.
inline constexpr std::size_t kMaxListingBytes = 4 << 20;

// One entry per "response" element that has a "propstat" (its first one is used), in
// reply order: {"path": href, "name": displayname, "kind": "collection" or "file", "size":
// getcontentlength as a decimal (0 when it is not one), "mime", "etag", "updated_at"}.
// Elements are matched by local name, whatever their namespace prefix; others are ignored.
// Fails with "invalid WebDAV multistatus: <reason>" for a body that is not well-formed XML
// or that declares a DTD (entities are never expanded beyond XML's own), and with "WebDAV
// listing exceeds the 4194304-byte limit" for a body longer than kMaxListingBytes or "WebDAV
// listing exceeds 20000 entries".
base::Result<nlohmann::json> davFileEntries(std::string_view body);

}  // namespace mcpserve
