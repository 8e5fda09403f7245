// Indentation within a byte limit, for text whose indented form may be far longer than
// itself: each level of nesting adds two blanks to every line below it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace base::json {

// As Indent (writer.h), but nullopt as soon as the text would pass `limit` bytes, so that
// making it costs no more than that.
std::optional<std::string> Indent(std::string_view compactJSON, std::size_t limit);

}  // namespace base::json
