// Where a session_history call starts reading: after a sequence number, or at an opaque
// cursor the backend handed out earlier.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace mcpserve {

struct historyStart {
  std::int64_t AfterSeq = 0;
  std::string Cursor;  // Opaque, passed on unchanged; "" when the start is AfterSeq.
  bool operator==(const historyStart&) const = default;
};

// The start named by the call's "cursor" argument, or by "offset" when "cursor" is absent,
// null, "" or 0. A number is a sequence (truncated); a text is a sequence when it is a
// non-negative decimal integer, an opaque cursor when it holds ".", and otherwise URL-safe
// base64 (padded or not) of a JSON object whose "after_seq" is the sequence. Fails with
// "cursor must be non-negative", "cursor must be an integer or string" or "invalid opaque
// session history cursor: <cause>".
base::Result<historyStart> historyCursor(const nlohmann::json& arguments);

}  // namespace mcpserve
