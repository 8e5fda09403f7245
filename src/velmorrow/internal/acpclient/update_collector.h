// What a prompt keeps of the session updates that arrive while it runs: its
// reply as text, bounded however much the agent sends, and the first few others.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "velmorrow/internal/acpclient/types.h"
#include "velmorrow/internal/lines/bounded_text.h"

namespace velmorrow::internal::acpclient {

// Not thread-safe: the client keeps one per prompt under its lock.
class updateCollector {
 public:
  // A piece of the reply adds its text to the reply, as far as kMaxAnswerBytes allows;
  // another update is kept whole unless kKeptUpdates others were kept already.
  void Keep(const Update& update);
  // Moves everything kept into the receipt's reply and update members.
  void MoveInto(PromptReceipt& receipt);

 private:
  lines::BoundedText reply_;
  std::string lastReplyPiece_;
  std::vector<Update> others_;
  std::uint64_t droppedOthers_ = 0;
};

}  // namespace velmorrow::internal::acpclient
