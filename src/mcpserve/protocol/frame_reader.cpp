// Framing. An oversize line is discarded as it is read, never held, so a client cannot make
// the server buffer more than the limit.
#include "mcpserve/protocol/frame_reader.h"

#include <algorithm>
#include <cstring>

namespace mcpserve {

const base::Error errFrameTooLarge = base::Sentinel("mcpserve: frame too large");

namespace {
// The least room a read is given, and the buffer's first size.
constexpr std::size_t kReadBytes = 32768;
}  // namespace

FrameReader::FrameReader(Input& input, std::int64_t maxFrameBytes)
    : input_(input), maxFrameBytes_(static_cast<std::size_t>(maxFrameBytes)), buffer_(kReadBytes) {}

base::Result<bool> FrameReader::fill() {
  if (begin_ == end_) {
    begin_ = end_ = 0;
    // Nothing is pending, and the read may wait long: a buffer a large frame grew goes back
    // to its first size rather than staying the size of the largest frame for good.
    if (buffer_.size() > kReadBytes) std::vector<char>(kReadBytes).swap(buffer_);
  }
  if (buffer_.size() - end_ < kReadBytes && begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (buffer_.size() - end_ < kReadBytes) {
    // A line is refused once it passes the limit, so the buffer never needs more than the
    // limit, its line feed and one read's room.
    std::size_t most = std::max(maxFrameBytes_ + 1 + kReadBytes, end_ + kReadBytes);
    buffer_.resize(std::min(std::max(buffer_.size() * 2, end_ + kReadBytes), most));
  }
  std::size_t read = TRY(input_.Read(buffer_.data() + end_, buffer_.size() - end_));
  end_ += read;
  return read > 0;
}

base::Result<std::optional<std::string_view>> FrameReader::Next() {
  std::size_t scanned = begin_;  // A long line is searched once, not once per read.
  for (;;) {
    const char* data = buffer_.data();
    const void* found = std::memchr(data + scanned, '\n', end_ - scanned);
    if (found != nullptr) {
      std::size_t start = begin_;
      std::size_t length = static_cast<std::size_t>(static_cast<const char*>(found) - data) - start;
      begin_ = start + length + 1;
      // The limit counts the line feed.
      if (length + 1 > maxFrameBytes_) return base::Fail(errFrameTooLarge);
      return std::optional<std::string_view>(std::string_view(data + start, length));
    }
    std::size_t pending = end_ - begin_;
    if (pending > maxFrameBytes_) {
      begin_ = end_ = 0;
      discardLine();
      return base::Fail(errFrameTooLarge);
    }
    if (!TRY(fill())) {
      if (begin_ == end_) return std::nullopt;
      std::string_view last(buffer_.data() + begin_, end_ - begin_);
      begin_ = end_;
      return std::optional<std::string_view>(last);
    }
    scanned = begin_ + pending;
  }
}

// Reads up to and including the next line feed, or to the end of input or a read failure,
// keeping nothing. A read failure is left for the next read to meet again.
void FrameReader::discardLine() {
  for (;;) {
    auto filled = fill();
    if (!filled || !*filled) return;
    const char* data = buffer_.data();
    const void* found = std::memchr(data, '\n', end_);
    if (found == nullptr) {
      end_ = 0;
      continue;
    }
    begin_ = static_cast<std::size_t>(static_cast<const char*>(found) - data) + 1;
    return;
  }
}

}  // namespace mcpserve
