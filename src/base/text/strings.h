// Text helpers with the worker's one notion of white space: space, tab, line feed,
// carriage return, vertical tab and form feed (ASCII only).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base {

// True for the six white-space characters.
bool IsSpace(char c);

// text without white space at either end; a view into text.
std::string_view TrimSpace(std::string_view text);
// True when text is empty or only white space.
bool IsBlank(std::string_view text);

// text with A-Z turned into a-z; other bytes unchanged.
std::string LowerASCII(std::string_view text);
// text with a-z turned into A-Z; other bytes unchanged.
std::string UpperASCII(std::string_view text);

// The white-space-separated words of text, in order; none for a blank text.
std::vector<std::string> Fields(std::string_view text);

// text without its invalid UTF-8 bytes (Go's strings.ToValidUTF8 with an empty
// replacement), as when a byte limit cut a character in two.
std::string DropInvalidUTF8(std::string_view text);

}  // namespace base
