// Line framing of the input: one message per line, bounded in size while it is read.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "mcpserve/protocol/stream.h"

namespace mcpserve {

// "mcpserve: frame too large": a line longer than the limit, line feed included. The rest
// of that line has been read and discarded, so the next frame is the next line.
extern const base::Error errFrameTooLarge;

// Reads frames in place into one buffer that it keeps: 32 KiB at first, growing with the
// longest line up to the limit, so a stream of large frames is read without fresh memory
// for each, and back to 32 KiB once all it read is handed out. Not safe for concurrent use;
// one reading thread.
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

 private:
  // Reads more after what the buffer holds, first moving the unread bytes to its start or
  // growing it when little room is left; false at end of input.
  base::Result<bool> fill();
  void discardLine();

  Input& input_;
  std::size_t maxFrameBytes_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;  // The first byte not yet handed out.
  std::size_t end_ = 0;    // One past the last byte read.
};

}  // namespace mcpserve
