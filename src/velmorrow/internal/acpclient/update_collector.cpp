#include "velmorrow/internal/acpclient/update_collector.h"

#include <utility>

namespace velmorrow::internal::acpclient {
namespace {

// The longest start of text, at most limit bytes, that ends where a character starts.
// Every piece is whole UTF-8 (the line's JSON was), so only continuation bytes
// (10xxxxxx) need stepping over.
std::size_t characterCut(const std::string& text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return end;
}

}  // namespace

void updateCollector::Keep(const Update& update) {
  if (IsReply(update)) {
    keepReply(update.Text);
    return;
  }
  if (others_.size() == kKeptUpdates) {
    ++droppedOthers_;
    return;
  }
  others_.push_back(update);
}

void updateCollector::keepReply(const std::string& text) {
  lastReplyPiece_ = text;
  // Once a piece was cut, a later, shorter one must not fill the gap.
  std::size_t room = cutReplyBytes_ > 0 ? 0 : kMaxReplyBytes - reply_.size();
  std::size_t kept = characterCut(text, room);
  reply_.append(text, 0, kept);
  cutReplyBytes_ += text.size() - kept;
}

void updateCollector::MoveInto(PromptReceipt& receipt) {
  receipt.Reply = std::move(reply_);
  receipt.CutReplyBytes = cutReplyBytes_;
  receipt.LastReplyPiece = std::move(lastReplyPiece_);
  receipt.Updates = std::move(others_);
  receipt.DroppedUpdates = droppedOthers_;
}

}  // namespace velmorrow::internal::acpclient
