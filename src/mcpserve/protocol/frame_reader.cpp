// Framing. An oversize line is discarded as it is read, never held, so a client cannot make
// the server buffer more than the limit.
#include "mcpserve/protocol/frame_reader.h"

#include <algorithm>

namespace mcpserve {

const base::Error errFrameTooLarge = base::Sentinel("mcpserve: frame too large");

namespace {
constexpr std::size_t kBufferBytes = 32768;
}

FrameReader::FrameReader(Input& input, std::int64_t maxFrameBytes)
    : input_(input),
      maxFrameBytes_(static_cast<std::size_t>(maxFrameBytes)),
      buffer_(kBufferBytes) {}

base::Result<bool> FrameReader::fill() {
  begin_ = end_ = 0;
  end_ = TRY(input_.Read(buffer_.data(), buffer_.size()));
  return end_ > 0;
}

base::Result<std::optional<std::string>> FrameReader::Next() {
  std::string line;
  for (;;) {
    if (begin_ == end_ && !TRY(fill())) {
      if (line.empty()) return std::nullopt;
      return std::optional<std::string>(std::move(line));
    }
    auto first = buffer_.begin() + static_cast<std::ptrdiff_t>(begin_);
    auto last = buffer_.begin() + static_cast<std::ptrdiff_t>(end_);
    auto newline = std::find(first, last, '\n');
    bool complete = newline != last;
    std::size_t take = static_cast<std::size_t>(newline - first);
    // The limit counts the line feed.
    if (line.size() + take + (complete ? 1 : 0) > maxFrameBytes_) {
      if (complete) {
        begin_ += take + 1;
        return base::Fail(errFrameTooLarge);
      }
      begin_ = end_;
      discardLine();
      return base::Fail(errFrameTooLarge);
    }
    line.append(first, newline);
    begin_ += take + (complete ? 1 : 0);
    if (complete) return std::optional<std::string>(std::move(line));
  }
}

// Reads up to and including the next line feed, or to the end of input or a read failure,
// keeping nothing. A read failure is left for the next read to meet again.
void FrameReader::discardLine() {
  for (;;) {
    auto filled = fill();
    if (!filled || !*filled) return;
    auto first = buffer_.begin();
    auto last = first + static_cast<std::ptrdiff_t>(end_);
    auto newline = std::find(first, last, '\n');
    if (newline == last) continue;
    begin_ = static_cast<std::size_t>(newline - first) + 1;
    return;
  }
}

}  // namespace mcpserve
