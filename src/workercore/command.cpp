#include "workercore/command.h"

#include <sodium.h>
#include <nlohmann/json.hpp>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "workercore/json_fields_internal.h"

namespace workercore {
namespace {

constexpr std::string_view kSessionCapabilityKey = "session_capability";

void writeToolHomes(base::json::Writer& writer,
                    const std::optional<std::map<std::string, std::string>>& homes) {
  if (!homes) {
    writer.Null();
    return;
  }
  writer.BeginObject();
  for (const auto& [tool, folder] : *homes) writer.Key(tool).String(folder);
  writer.EndObject();
}

base::Error readAttachments(const base::json::ObjectReader& reader, std::vector<Attachment>& out) {
  return internal::ReadEach(reader, "attachments",
                            [&](const nlohmann::json& element) -> base::Error {
                              // A null element decodes to an empty attachment, as a null object
                              // member would.
                              if (element.is_null()) {
                                out.emplace_back();
                                return nullptr;
                              }
                              out.push_back(TRY(Attachment::FromJSON(element)));
                              return nullptr;
                            });
}

base::Error readRouting(const base::json::ObjectReader& reader, Command& command) {
  TRY(internal::ReadStringMap(reader, "tool_homes", command.ToolHomes));
  TRY(internal::ReadInt(reader, "worker_route_generation", command.RouteGeneration));
  TRY(internal::ReadString(reader, "runtime_id", command.RuntimeID));
  TRY(internal::ReadBool(reader, "prewarm", command.Prewarm));
  TRY(internal::ReadString(reader, "execution_id", command.ExecutionID));
  TRY(internal::ReadInt(reader, "execution_revision", command.ExecutionRevision));
  TRY(internal::ReadString(reader, "execution_claim_id", command.ExecutionClaimID));
  TRY(internal::ReadString(reader, "boundary_id", command.BoundaryID));
  TRY(internal::ReadInt(reader, "input_seq", command.InputSeq));
  TRY(internal::ReadString(reader, "event_cursor_version", command.EventCursorVersion));
  TRY(internal::ReadInt(reader, "log_epoch", command.LogEpoch));
  TRY(internal::ReadInt(reader, "latest_seq", command.LatestSeq));
  return nullptr;
}

base::Error readCapability(const base::json::ObjectReader& reader, Command& command) {
  std::optional<std::string> capability = TRY(reader.String(kSessionCapabilityKey));
  if (!capability || capability->empty()) return nullptr;
  command.SessionCapability = secret::NewValue(*capability);
  sodium_memzero(capability->data(), capability->size());
  return nullptr;
}

}  // namespace

void Command::WriteJSON(base::json::Writer& writer) const {
  writer.BeginObject();
  writer.Key("id").String(ID);
  writer.Key("session_id").String(SessionID);
  writer.Key("type").String(Type);
  writer.Key("tool").String(Tool);
  writer.Key("model").String(Model);
  writer.Key("thinking_depth").String(ThinkingDepth);
  writer.Key("service_tier").String(ServiceTier);
  writer.Key("dir").String(Directory);
  writer.Key("temporary_dir").Bool(TemporaryDir);
  writer.Key("prompt").String(Prompt);
  writer.Key("prompt_origin").String(PromptOrigin);
  if (!Attachments.empty()) {
    writer.Key("attachments").BeginArray();
    for (const Attachment& attachment : Attachments) attachment.WriteJSON(writer);
    writer.EndArray();
  }
  writer.Key("resume_id").String(ResumeID);
  writer.Key("dangerous").Bool(Dangerous);
  writer.Key("profile_id").String(ProfileID);
  if (!ProfileIDs.empty()) internal::WriteStrings(writer.Key("profile_ids"), ProfileIDs);
  writeToolHomes(writer.Key("tool_homes"), ToolHomes);
  writer.Key("worker_route_generation").Int(RouteGeneration);
  writer.Key("runtime_id").String(RuntimeID);
  writer.Key("prewarm").Bool(Prewarm);
  writer.Key("execution_id").String(ExecutionID);
  writer.Key("execution_revision").Int(ExecutionRevision);
  writer.Key("execution_claim_id").String(ExecutionClaimID);
  writer.Key("boundary_id").String(BoundaryID);
  writer.Key("input_seq").Int(InputSeq);
  writer.Key("event_cursor_version").String(EventCursorVersion);
  writer.Key("log_epoch").Int(LogEpoch);
  writer.Key("latest_seq").Int(LatestSeq);
  writer.EndObject();
}

std::string Command::ToJSON() const {
  base::json::Writer writer;
  WriteJSON(writer);
  return writer.Take();
}

base::Result<Command> Command::FromJSON(const nlohmann::json& value) {
  base::json::ObjectReader reader = TRY(base::json::ObjectReader::From(value));
  Command command;
  TRY(internal::ReadString(reader, "id", command.ID));
  TRY(internal::ReadString(reader, "session_id", command.SessionID));
  TRY(internal::ReadString(reader, "type", command.Type));
  TRY(internal::ReadString(reader, "tool", command.Tool));
  TRY(internal::ReadString(reader, "model", command.Model));
  TRY(internal::ReadString(reader, "thinking_depth", command.ThinkingDepth));
  TRY(internal::ReadString(reader, "service_tier", command.ServiceTier));
  TRY(internal::ReadString(reader, "dir", command.Directory));
  TRY(internal::ReadBool(reader, "temporary_dir", command.TemporaryDir));
  TRY(internal::ReadString(reader, "prompt", command.Prompt));
  TRY(internal::ReadString(reader, "prompt_origin", command.PromptOrigin));
  TRY(readAttachments(reader, command.Attachments));
  TRY(internal::ReadString(reader, "resume_id", command.ResumeID));
  TRY(internal::ReadBool(reader, "dangerous", command.Dangerous));
  TRY(internal::ReadString(reader, "profile_id", command.ProfileID));
  TRY(internal::ReadStrings(reader, "profile_ids", command.ProfileIDs));
  TRY(readRouting(reader, command));
  TRY(readCapability(reader, command));
  return command;
}

base::Error Command::UnmarshalJSON(std::string_view bytes) {
  nlohmann::json value = TRY(base::json::Parse(bytes));
  base::Result<Command> decoded = FromJSON(value);
  // The parsed tree holds its own copy of the capability; scrub it before it goes.
  if (value.is_object()) {
    auto found = value.find(std::string(kSessionCapabilityKey));
    if (found != value.end() && found->is_string()) {
      auto& text = found->get_ref<std::string&>();
      sodium_memzero(text.data(), text.size());
    }
  }
  if (!decoded) return decoded.error();
  *this = std::move(*decoded);
  return nullptr;
}

}  // namespace workercore
