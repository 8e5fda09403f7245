// Framing. An oversize line is discarded as it is read, never held, so a client cannot make
// the server buffer more than the limit.
#include "mcpserve/protocol/frame_reader.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace mcpserve {

const base::Error errFrameTooLarge = base::Sentinel("mcpserve: frame too large");

namespace {
// The least room a read is given, and the buffer's first size.
constexpr std::size_t kReadBytes = 32768;
// How long the input stays quiet, with nothing pending, before a grown buffer goes back to
// its first size. Growing it again costs about what reading the frame that needs it does (a
// few times that where page faults are dear, as in some virtual machines): milliseconds for
// the largest frames, so a client that waits this long between them pays a small share of
// its time, and one that sends frames one after another, each once the last is answered,
// pays nothing.
constexpr std::chrono::milliseconds kQuietBeforeShrinking{1000};
}  // namespace

FrameReader::FrameReader(Input& input, std::int64_t maxFrameBytes)
    : input_(input), maxFrameBytes_(static_cast<std::size_t>(maxFrameBytes)) {
  replaceBuffer(kReadBytes);
}

void FrameReader::replaceBuffer(std::size_t size) {
  auto replacement = std::make_unique_for_overwrite<char[]>(size);
  if (end_ > begin_) std::memcpy(replacement.get(), buffer_.get() + begin_, end_ - begin_);
  buffer_ = std::move(replacement);
  size_ = size;
  end_ -= begin_;
  begin_ = 0;
}

void FrameReader::GiveBackBuffer() {
  if (begin_ < end_ || size_ == kReadBytes) return;
  begin_ = end_ = 0;
  replaceBuffer(kReadBytes);
}

base::Result<bool> FrameReader::fill() {
  if (begin_ == end_) begin_ = end_ = 0;
  // Moved while it is short (a read's tail past the last line), if the rest of a line as long
  // as the longest so far might not fit after it: moved later, when the room has run out, it
  // would be most of a large frame.
  std::size_t pending = end_ - begin_;
  std::size_t wanted = (longest_ > pending ? longest_ - pending : 0) + kReadBytes;
  if (size_ - end_ < wanted && begin_ > 0) {
    std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (size_ - end_ < kReadBytes) {
    // A line is refused once it passes the limit, so the buffer never needs more than the
    // limit, its line feed and one read's room. A buffer given back grows again in one step
    // to the size the longest line needs, not in many, each a copy and a fresh mapping.
    std::size_t most = std::max(maxFrameBytes_ + 1 + kReadBytes, end_ + kReadBytes);
    replaceBuffer(std::min(std::max({size_ * 2, end_ + kReadBytes, longest_ + kReadBytes}), most));
  }
  std::size_t read = TRY(input_.Read(buffer_.get() + end_, size_ - end_));
  end_ += read;
  return read > 0;
}

base::Result<std::optional<std::string_view>> FrameReader::Next() {
  if (begin_ == end_ && size_ > kReadBytes && !input_.WaitReadable(kQuietBeforeShrinking)) {
    GiveBackBuffer();
    longest_ = 0;
  }
  std::size_t scanned = begin_;  // A long line is searched once, not once per read.
  for (;;) {
    const char* data = buffer_.get();
    const void* found = std::memchr(data + scanned, '\n', end_ - scanned);
    if (found != nullptr) {
      std::size_t start = begin_;
      std::size_t length = static_cast<std::size_t>(static_cast<const char*>(found) - data) - start;
      begin_ = start + length + 1;
      // The limit counts the line feed.
      if (length + 1 > maxFrameBytes_) return base::Fail(errFrameTooLarge);
      longest_ = std::max(longest_, length + 1);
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
      std::string_view last(buffer_.get() + begin_, end_ - begin_);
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
    const char* data = buffer_.get();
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
