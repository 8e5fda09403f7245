// Splits an agent's output into lines as its chunks arrive.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmorrow::internal::lines {

// Each byte is searched for a line feed once, and a line that spans many chunks is
// copied once, when it ends, so the cost of a chunk does not grow with the line it
// belongs to. Not safe for concurrent use; the read loop owns it.
class LineBuffer {
 public:
  void Append(std::string_view chunk);
  // The next complete line without its line feed, or nullopt when no line feed is
  // left in the unread part.
  std::optional<std::string> Next();
  // Bytes received but not yet taken as a line.
  std::size_t Unread() const { return earlierBytes_ + text_.size() - offset_; }
  // A copy of the unread part.
  std::string Remainder() const;
  // Drops the unread part and its storage.
  void Discard();
  // Output was lost before the next chunk: the unread part is dropped, and so is the
  // next chunk up to its first line feed, the rest of the line the loss tore.
  void Lose();

 private:
  // Appends the unread part, up to `end` in text_, to `out`.
  void appendUnread(std::string& out, std::size_t end) const;

  std::vector<std::string>
      earlier_;  // Start of the unread part: earlier chunks without a line feed.
  std::size_t earlierBytes_ = 0;
  std::string text_;
  std::size_t offset_ = 0;   // Start of the unread part in text_.
  std::size_t scanned_ = 0;  // text_ is known to hold no line feed before here.
  bool torn_ = false;        // Set by Lose until a line feed is appended.
};

}  // namespace velmorrow::internal::lines
