// Pieces of the JSON writer shared between its source files.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base::json::internal {

// Appends FormatNumber's text.
void AppendNumber(std::string& out, double number);
// Appends `text` as a JSON string, escaped the Go way.
void AppendString(std::string& out, std::string_view text, bool escapeHTML);

}  // namespace base::json::internal
