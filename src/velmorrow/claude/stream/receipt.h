// What the client hands back for one prompt: how many lines the agent wrote for it
// and the result line that ended its turn.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmorrow::claude::stream {

// One accepted output line.
struct Event {
  std::string Type;       // The line's "type".
  std::string SessionID;  // The line's "session_id", possibly empty.
  std::string Raw;        // The line itself.
  bool operator==(const Event&) const = default;
};

struct Receipt {
  std::string SessionID;  // The session id when the result arrived.
  std::int64_t RequestID = 0;
  // "stop_reason", else "interrupted" for an aborted stream, "error", or "end_turn".
  std::string StopReason;
  // The lines from the prompt's echo to its result, counted: they went to Events()
  // as they came and are not kept.
  std::uint64_t Lines = 0;
  std::string Result;  // The whole result line.
  // The request ids of every prompt this result completed, in the order they were
  // sent, this one among them: the agent took inputs queued during a turn together.
  std::vector<std::int64_t> Completed;
  bool operator==(const Receipt&) const = default;
};

}  // namespace velmorrow::claude::stream
