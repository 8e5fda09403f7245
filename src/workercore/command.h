// One command addressed to this worker, decoded from a poll reply, a turn boundary's
// inputs or the journal. Its session capability is read but never written back out.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "fw/secret/value.h"
#include "workercore/attachment.h"

namespace base::json {
class Writer;
}

namespace workercore {

struct Command {
  // Read only from "session_capability"; no encoding ever writes it.
  secret::Value SessionCapability;
  std::string ID;             // "id"
  std::string SessionID;      // "session_id"
  std::string Type;           // "type": start, input, stop, recover_stop, refresh_profiles
  std::string Tool;           // "tool"
  std::string Model;          // "model": empty = the agent's default
  std::string ThinkingDepth;  // "thinking_depth"
  std::string ServiceTier;    // "service_tier"
  std::string Directory;      // "dir": blank = the worker's root
  bool TemporaryDir = false;  // "temporary_dir"
  std::string Prompt;         // "prompt"
  std::string PromptOrigin;   // "prompt_origin": "human_chat_v1" for typed chat text
  std::vector<Attachment> Attachments;  // "attachments", omitted when empty
  std::string ResumeID;                 // "resume_id"
  bool Dangerous = false;               // "dangerous"
  std::string ProfileID;                // "profile_id"
  std::vector<std::string> ProfileIDs;  // "profile_ids", omitted when empty
  // "tool_homes": tool name to configuration folder. Absent is written null, an empty
  // map {}.
  std::optional<std::map<std::string, std::string>> ToolHomes;
  std::int64_t RouteGeneration = 0;    // "worker_route_generation"
  std::string RuntimeID;               // "runtime_id"
  bool Prewarm = false;                // "prewarm"
  std::string ExecutionID;             // "execution_id": empty = no execution identity
  std::int64_t ExecutionRevision = 0;  // "execution_revision"
  std::string ExecutionClaimID;        // "execution_claim_id": claimed at poll time
  std::string BoundaryID;              // "boundary_id": empty = no turn boundary
  std::int64_t InputSeq = 0;           // "input_seq": orders a boundary's inputs
  std::string EventCursorVersion;      // "event_cursor_version"
  std::int64_t LogEpoch = 0;           // "log_epoch"
  std::int64_t LatestSeq = 0;          // "latest_seq"

  // The 28 members with JSON keys, in order; never the capability.
  void WriteJSON(base::json::Writer& writer) const;
  std::string ToJSON() const;

  // Decodes one command object: unknown members are ignored, null reads as absent,
  // a member of the wrong type (or an integer with a fraction) fails. A present,
  // non-empty "session_capability" becomes SessionCapability.
  static base::Result<Command> FromJSON(const nlohmann::json& value);
  // Replaces this command by the one decoded from `bytes` (one JSON object), which
  // also clears a capability held before. On failure returns the decoder's failure
  // and leaves this command exactly as it was.
  base::Error UnmarshalJSON(std::string_view bytes);

  bool operator==(const Command&) const = default;
};

}  // namespace workercore
