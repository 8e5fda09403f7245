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

// The length of the valid UTF-8 sequence starting at text[i], or 0 when the bytes
// there are not one (Go's utf8.DecodeRune rules). Meant for bytes >= 0x80.
std::size_t UTF8SequenceLength(std::string_view text, std::size_t i);

}  // namespace base::json::internal
