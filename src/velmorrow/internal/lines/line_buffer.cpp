#include "velmorrow/internal/lines/line_buffer.h"

#include <algorithm>

namespace velmorrow::internal::lines {

void LineBuffer::Append(std::string_view chunk) {
  // Drop what was taken before growing, so the buffer holds about one line.
  if (offset_ > 0) {
    text_.erase(0, offset_);
    scanned_ -= offset_;
    offset_ = 0;
  }
  text_.append(chunk);
}

std::optional<std::string> LineBuffer::Next() {
  size_t newline = text_.find('\n', std::max(offset_, scanned_));
  if (newline == std::string::npos) {
    scanned_ = text_.size();  // A long line arriving in chunks is searched once.
    return std::nullopt;
  }
  std::string line = text_.substr(offset_, newline - offset_);
  offset_ = scanned_ = newline + 1;
  return line;
}

void LineBuffer::Discard() {
  text_.clear();
  text_.shrink_to_fit();
  offset_ = scanned_ = 0;
}

}  // namespace velmorrow::internal::lines
