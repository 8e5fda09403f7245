// Line framing of the input: one message per line, bounded in size while it is read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "mcpserve/protocol/stream.h"

namespace mcpserve {

// "mcpserve: frame too large": a line longer than the limit, line feed included. The rest
// of that line has been read and discarded, so the next frame is the next line.
extern const base::Error errFrameTooLarge;

// Reads frames through a 32 KiB buffer. Not safe for concurrent use; one reading thread.
class FrameReader {
 public:
  FrameReader(Input& input, std::int64_t maxFrameBytes);

  // The next line without its line feed (a carriage return before it stays); a last line
  // without a line feed counts as a frame. nullopt at end of input; errFrameTooLarge for an
  // oversize line; a read failure unchanged.
  base::Result<std::optional<std::string>> Next();

 private:
  // Refills the buffer; false at end of input.
  base::Result<bool> fill();
  void discardLine();

  Input& input_;
  std::size_t maxFrameBytes_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace mcpserve
