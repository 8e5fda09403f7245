// The start of a text an agent sends in pieces (its answer, one streamed message), kept
// up to a bound however much the agent sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmorrow::internal::lines {

// The most of one answer an agent session keeps: as much as one line of an agent's
// output may carry, which bounds every agent's final answer.
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{4} << 20;

// Pieces joined in order up to kMaxAnswerBytes, cut where a character starts. The cut
// is made once: a later, shorter piece does not fill the gap, so the text is always a
// beginning of everything appended. Pieces must be whole UTF-8, as text decoded from
// JSON is. Not safe for concurrent use.
class BoundedText {
 public:
  // Appends as much of `piece` as the bound leaves room for; returns the bytes kept.
  std::size_t Append(std::string_view piece);
  // Counts bytes cut before they came here (a piece that was itself only a beginning):
  // what is appended after them is not kept either.
  void CountCut(std::uint64_t bytes) { cutBytes_ += bytes; }
  const std::string& Text() const { return text_; }
  // The bytes appended beyond the bound, counted only.
  std::uint64_t CutBytes() const { return cutBytes_; }
  // Moves the text out and starts again, empty and uncut.
  std::string Take();

 private:
  std::string text_;
  std::uint64_t cutBytes_ = 0;
};

}  // namespace velmorrow::internal::lines
