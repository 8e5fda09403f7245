/*
 * Splits a prompt's updates: reply pieces go to a bounded text, the last also kept whole; others
 * are kept up to kKeptUpdates, then only counted, and MoveInto hands everything to a receipt.
 */
#include "velmorrow/internal/acpclient/update_collector.h"

#include <utility>

namespace velmorrow::internal::acpclient {

void updateCollector::Keep(const Update& update) {
  if (IsReply(update)) {
    lastReplyPiece_ = update.Text;
    reply_.Append(update.Text);
    return;
  }
  if (others_.size() == kKeptUpdates) {
    ++droppedOthers_;
    return;
  }
  others_.push_back(update);
}

void updateCollector::MoveInto(PromptReceipt& receipt) {
  // Read before Take, which zeroes the count.
  receipt.CutReplyBytes = reply_.CutBytes();
  receipt.Reply = reply_.Take();
  receipt.LastReplyPiece = std::move(lastReplyPiece_);
  receipt.Updates = std::move(others_);
  receipt.DroppedUpdates = droppedOthers_;
}

}  // namespace velmorrow::internal::acpclient
