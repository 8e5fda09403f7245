// A backend reply handed on as the text its parsed value would be written as, made a value
// at a time from the reply's text: parsed whole, a reply of small values takes about a
// hundred bytes per element, its text a few.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mcpserve {

// What base::json::Encode(Parse(text, kPeerJSON), {.EscapeHTML = false}) gives, without
// building the value: members in ascending byte order of their names, the last of
// duplicates kept, strings and numbers as the writer writes them. nullopt for text that
// Parse refuses.
std::optional<std::string> EncodedReplyText(std::string_view text);

}  // namespace mcpserve
