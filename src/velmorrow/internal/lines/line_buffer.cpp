#include "velmorrow/internal/lines/line_buffer.h"

#include <algorithm>
#include <utility>

namespace velmorrow::internal::lines {

void LineBuffer::Append(std::string_view chunk) {
  if (torn_) {
    std::size_t newline = chunk.find('\n');
    if (newline == std::string_view::npos) return;
    chunk.remove_prefix(newline + 1);
    torn_ = false;
  }
  if (offset_ < text_.size() && scanned_ == text_.size()) {
    // The unread part holds no line feed: it is set aside whole rather than grown,
    // so a long line is not copied again with every chunk.
    text_.erase(0, offset_);
    earlierBytes_ += text_.size();
    earlier_.push_back(std::move(text_));
    text_.clear();
  } else {
    // Drop what was taken before growing, so the buffer holds about one chunk.
    text_.erase(0, offset_);
    scanned_ -= std::min(scanned_, offset_);
  }
  offset_ = 0;
  if (text_.empty()) scanned_ = 0;
  text_.append(chunk);
}

std::optional<std::string> LineBuffer::Next() {
  size_t newline = text_.find('\n', std::max(offset_, scanned_));
  if (newline == std::string::npos) {
    scanned_ = text_.size();
    return std::nullopt;
  }
  std::string line;
  appendUnread(line, newline);
  earlier_.clear();
  earlierBytes_ = 0;
  offset_ = scanned_ = newline + 1;
  return line;
}

std::string LineBuffer::Remainder() const {
  std::string rest;
  appendUnread(rest, text_.size());
  return rest;
}

void LineBuffer::Discard() {
  earlier_.clear();
  earlier_.shrink_to_fit();
  earlierBytes_ = 0;
  text_.clear();
  text_.shrink_to_fit();
  offset_ = scanned_ = 0;
}

void LineBuffer::Lose() {
  Discard();
  torn_ = true;
}

void LineBuffer::appendUnread(std::string& out, std::size_t end) const {
  out.reserve(out.size() + earlierBytes_ + (end - offset_));
  for (const std::string& part : earlier_) out += part;
  out.append(text_, offset_, end - offset_);
}

}  // namespace velmorrow::internal::lines
