// Line framing of the input: one message per line, bounded in size while it is read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "mcpserve/protocol/stream.h"

namespace mcpserve {

// "mcpserve: frame too large": a line longer than the limit, line feed included. The rest
// of that line has been read and discarded, so the next frame is the next line.
extern const base::Error errFrameTooLarge;

// Reads frames in place into one buffer that it keeps: 32 KiB at first, growing with the
// longest line up to the limit, so that large frames, one after another, are read into
// memory already in use; back to 32 KiB once all it read is handed out and the input has
// then stayed quiet for a second, so that what a burst of large frames took goes back, or
// sooner when the caller says so. Not safe for concurrent use; one reading thread.
class FrameReader {
 public:
  FrameReader(Input& input, std::int64_t maxFrameBytes);
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // The next line without its line feed (a carriage return before it stays); a last line
  // without a line feed counts as a frame. The view points into the reader's buffer and
  // holds until the next call. nullopt at end of input; errFrameTooLarge for an oversize
  // line; a read failure unchanged.
  base::Result<std::optional<std::string_view>> Next();
  // Whether bytes read are waiting to be handed out: when not, Next will wait for input.
  bool Buffered() const { return begin_ < end_; }
  // Gives a grown buffer back at once when nothing read is waiting, as for a frame the caller
  // copied and will hold for a while: the reader need not hold it too. A line as long as the
  // longest so far still grows the next buffer in one step. Ends the last view handed out.
  void GiveBackBuffer();
  // The bytes the buffer holds, read or not.
  std::size_t BufferBytes() const { return size_; }

 private:
  // Reads more after what the buffer holds, first moving the unread bytes to its start or
  // growing it when little room is left; false at end of input.
  base::Result<bool> fill();
  // A buffer of `size` bytes holding the unread ones at its start.
  void replaceBuffer(std::size_t size);
  void discardLine();

  Input& input_;
  std::size_t maxFrameBytes_;
  // Never zeroed: only bytes read are looked at, and pages a large frame never reached stay
  // untouched.
  std::unique_ptr<char[]> buffer_;
  std::size_t size_ = 0;
  std::size_t begin_ = 0;  // The first byte not yet handed out.
  std::size_t end_ = 0;    // One past the last byte read.
  // The longest line handed out since the input was last quiet.
  std::size_t longest_ = 0;
};

}  // namespace mcpserve
