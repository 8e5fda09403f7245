// An agent's standard output as its read loops take it: arriving in chunks, cut into
// lines, each trimmed, blank ones skipped.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/text/strings.h"
#include "velmorrow/internal/lines/line_buffer.h"

namespace fuzz {

// Calls onLine with each trimmed, non-blank line of `output`, fed `chunkBytes` (at least
// 1) at a time, and last with the unterminated rest.
inline void forEachLine(std::string_view output, std::size_t chunkBytes,
                        const std::function<void(std::string_view)>& onLine) {
  velmorrow::internal::lines::LineBuffer buffer;
  auto take = [&onLine](std::string_view line) {
    std::string_view trimmed = base::TrimSpace(line);
    if (!trimmed.empty()) onLine(trimmed);
  };
  for (std::size_t at = 0; at < output.size(); at += chunkBytes) {
    buffer.Append(output.substr(at, chunkBytes));
    while (std::optional<std::string> line = buffer.Next()) take(*line);
  }
  take(buffer.Remainder());
}

}  // namespace fuzz
