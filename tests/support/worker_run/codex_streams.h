// Fake codex app-servers whose turn u1 of thread t1 streams tool items, for the tests
// that run the real worker against them, and what such a fake's log says it emitted.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace workerrun {

// Tool item `id` of turn u1, as the app-server announces it starting.
nlohmann::json CodexToolItem(nlohmann::json id);

// A codex whose turn streams items c1, c2, ... and which confirms an interrupt.
struct CodexStream {
  std::string Ready;  // A FIFO written once NotifyAfter items went out.
  int NotifyAfter = 1;
  int EveryMS = 0;  // Between items; 0: as fast as the pipe takes them.
  int Count = 0;    // At most this many items; 0: no such end.
  // How long after it answered the interrupt it ends its turn with one last item
  // ("last") and the completion, streaming on meanwhile; 0: the interrupt ends its
  // stream, and it writes the last item, its answer and the completion at once.
  int ConfirmAfterMS = 0;
  // With ConfirmAfterMS: how long (at most ConfirmAfterMS) before that end it stops
  // streaming and is silent, as an agent winding its turn up.
  int QuietBeforeConfirmMS = 0;
};
nlohmann::json StreamingCodex(const CodexStream& stream);

// The "tool_call_id" found anywhere in `value`; empty when none is.
std::string ToolCallID(const nlohmann::json& value);

// The ids of the tool items a fake codex wrote, in order, from its log: those whose
// write the log confirms.
std::vector<std::string> EmittedToolItemIDs(const std::vector<nlohmann::json>& log);

}  // namespace workerrun
