// A light scanner over JSON text: finds where a value ends without building it.
// It trusts the text's grammar only as far as brackets and strings go; callers
// validate with the real parser.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace base::json::internal {

// The deepest nesting Parse accepts; deeper input is refused, so that the recursive walks
// over a parsed value (a copy, an encoding, a comparison), a few hundred bytes of stack
// per level, stay well within the 512 KiB a thread may be given on some systems. No
// message of a peer or file of ours nests anywhere near it.
constexpr int kMaxDepth = 512;

// A UTF-8 byte-order mark. nlohmann skips one before the value; we refuse it, since
// a peer's JSON never starts with one.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The index of the first byte at or after `pos` that is not JSON white space.
std::size_t SkipSpace(std::string_view text, std::size_t pos);

// The index of the first byte at or after `pos` that may end or change the reading of a
// string's text: a quote, a backslash, a control byte or a byte of 0x80 or more; text.size()
// when there is none. Reads up to sixty-four bytes at a step, so long plain text is passed
// quickly.
std::size_t SkipPlainStringBytes(std::string_view text, std::size_t pos);

struct ValueExtent {
  std::size_t end = 0;       // One past the value's last byte.
  int depth = 0;             // Deepest bracket nesting inside it.
  std::size_t elements = 0;  // Its containers and separating commas: a bound on its values.
};

// The extent of the value starting at text[pos]; nullopt when a string or container
// never closes. Scanning stops early once depth passes `maxDepth` (depth then says so).
std::optional<ValueExtent> ScanValue(std::string_view text, std::size_t pos,
                                     int maxDepth = kMaxDepth);

// One member of an object text: its name's token, quotes included, and its value's text.
struct MemberSpans {
  std::string_view name;
  std::string_view value;
};

// The members of an object text, in order, when one pass over it finds it valid as Valid
// does (plain text: see valid.cpp); nullopt when it is not an object or that pass cannot
// decide, and the slower checks must. For text read once, this saves a second pass.
std::optional<std::vector<MemberSpans>> PlainObjectMembers(std::string_view text);

}  // namespace base::json::internal
