// Splits an agent's output into lines as its chunks arrive.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmorrow::internal::lines {

// Not safe for concurrent use; the read loop owns it.
class LineBuffer {
 public:
  void Append(std::string_view chunk);
  // The next complete line without its line feed, or nullopt when no line feed is
  // left in the unread part.
  std::optional<std::string> Next();
  // Bytes received but not yet taken as a line.
  std::size_t Unread() const { return text_.size() - offset_; }
  std::string_view Remainder() const { return std::string_view(text_).substr(offset_); }
  // Drops the unread part and its storage.
  void Discard();

 private:
  std::string text_;
  std::size_t offset_ = 0;   // Start of the unread part.
  std::size_t scanned_ = 0;  // Known to hold no line feed before here.
};

}  // namespace velmorrow::internal::lines
