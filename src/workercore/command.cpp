/*
 * Decodes a Command from JSON and writes it back, with one constant table listing its keys. The
 * session capability is in that table for reading only, through a codec that has no Write, so
 * WriteJSON and ToJSON never emit it. UnmarshalJSON parses raw bytes, decodes them through
 * FromJSON and then zeroes the capability text in the parsed tree; it replaces *this only when
 * decoding succeeded.
 */
#include "workercore/command.h"

#include <sodium.h>
#include <nlohmann/json.hpp>

#include "base/json/reader.h"
#include "base/json/record.h"

namespace workercore {
namespace {

namespace json = base::json;

// Shared by the table and by the scrub in UnmarshalJSON, so both look at the same member.
constexpr std::string_view kSessionCapabilityKey = "session_capability";

// A present, non-empty text becomes the secret; the codec has no Write, so no encoding
// can echo it.
struct sessionCapabilityCodec {
  // A non-string fails with the reader's wrong-type error; an empty string leaves out as it was,
  // so no empty secret is ever made.
  base::Error Read(const nlohmann::json& value, secret::Value& out) const {
    if (!value.is_string()) return json::WrongType("a string", value);
    const std::string& text = value.get_ref<const std::string&>();
    if (!text.empty()) out = secret::NewValue(text);
    return nullptr;
  }
};

// ReadOnly puts the capability in the decoder only; the OmitEmpty entries leave their key out on
// writing when the vector is empty.
constexpr auto kCommandJSON =
    json::Object<Command>()
        .ReadOnly(kSessionCapabilityKey, &Command::SessionCapability, sessionCapabilityCodec{})
        .Field("id", &Command::ID)
        .Field("session_id", &Command::SessionID)
        .Field("type", &Command::Type)
        .Field("tool", &Command::Tool)
        .Field("model", &Command::Model)
        .Field("thinking_depth", &Command::ThinkingDepth)
        .Field("service_tier", &Command::ServiceTier)
        .Field("dir", &Command::Directory)
        .Field("temporary_dir", &Command::TemporaryDir)
        .Field("prompt", &Command::Prompt)
        .Field("prompt_origin", &Command::PromptOrigin)
        .OmitEmpty("attachments", &Command::Attachments)
        .Field("resume_id", &Command::ResumeID)
        .Field("dangerous", &Command::Dangerous)
        .Field("profile_id", &Command::ProfileID)
        .OmitEmpty("profile_ids", &Command::ProfileIDs)
        .Field("tool_homes", &Command::ToolHomes)
        .Field("worker_route_generation", &Command::RouteGeneration)
        .Field("runtime_id", &Command::RuntimeID)
        .Field("prewarm", &Command::Prewarm)
        .Field("execution_id", &Command::ExecutionID)
        .Field("execution_revision", &Command::ExecutionRevision)
        .Field("execution_claim_id", &Command::ExecutionClaimID)
        .Field("boundary_id", &Command::BoundaryID)
        .Field("input_seq", &Command::InputSeq)
        .Field("event_cursor_version", &Command::EventCursorVersion)
        .Field("log_epoch", &Command::LogEpoch)
        .Field("latest_seq", &Command::LatestSeq);

}  // namespace

void Command::WriteJSON(base::json::Writer& writer) const { kCommandJSON.Write(writer, *this); }

std::string Command::ToJSON() const { return kCommandJSON.Encode(*this); }

base::Result<Command> Command::FromJSON(const nlohmann::json& value) {
  return kCommandJSON.Decode(value);
}

base::Error Command::UnmarshalJSON(std::string_view bytes) {
  nlohmann::json value = TRY(base::json::Parse(bytes));
  base::Result<Command> decoded = FromJSON(value);
  // The parsed tree holds its own copy of the capability; scrub it before it goes.
  if (value.is_object()) {
    auto found = value.find(std::string(kSessionCapabilityKey));
    if (found != value.end() && found->is_string()) {
      auto& text = found->get_ref<std::string&>();
      // sodium_memzero overwrites the bytes in a way the compiler may not drop; the string keeps
      // its length, only its content is zeroed.
      sodium_memzero(text.data(), text.size());
    }
  }
  // On failure *this is untouched; on success the move assignment replaces every member, including
  // a capability held before, even with an empty one.
  if (!decoded) return decoded.error();
  *this = std::move(*decoded);
  return nullptr;
}

}  // namespace workercore
