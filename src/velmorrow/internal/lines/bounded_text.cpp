#include "velmorrow/internal/lines/bounded_text.h"

#include <utility>

namespace velmorrow::internal::lines {
namespace {

// The longest start of `text`, at most `limit` bytes, that ends where a character
// starts. The text is whole UTF-8, so only continuation bytes (10xxxxxx) need
// stepping over.
std::size_t characterCut(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return end;
}

}  // namespace

std::size_t BoundedText::Append(std::string_view piece) {
  std::size_t room = cutBytes_ > 0 ? 0 : kMaxAnswerBytes - text_.size();
  std::size_t kept = characterCut(piece, room);
  text_.append(piece.substr(0, kept));
  cutBytes_ += piece.size() - kept;
  return kept;
}

std::string BoundedText::Take() {
  cutBytes_ = 0;
  return std::exchange(text_, {});
}

}  // namespace velmorrow::internal::lines
